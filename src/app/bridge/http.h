#pragma once
// The shell's HTTP client over libcurl: one share handle (connection pool, DNS and TLS
// sessions) per (proxy, insecure) pair, kept for the life of the process; a call runs on the
// blocking pool and can be cancelled from another task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

struct RequestOptions;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();

  struct Exchange {
    std::string method;
    std::string url;
    std::map<std::string, std::string> headers;  // canonical names, replace curl's own
    // Request body: a text, or a multipart form with one file part streamed from a file.
    std::string body;
    bool has_body = false;
    std::string upload_path;  // with a form: the file
    std::string file_field;
    std::string file_name;
    // Answer body: collected, or handed to `sink` chunk by chunk (an error stops the exchange).
    std::function<Error(const char* data, size_t size, int64_t declared_length)> sink;
    // Bytes read from the upload file, with its size.
    std::function<void(int64_t done, int64_t total)> upload_progress;
    const std::atomic<bool>* cancelled = nullptr;
  };
  struct Answer {
    int64_t status = 0;
    std::map<std::string, std::vector<std::string>> headers;
    std::string body;  // when no sink was given
  };

  // Runs one exchange to its end.
  Result<Answer> Do(const Exchange& ex, const RequestOptions& options);

  // The number of share handles made so far (one per proxy and insecure pair).
  size_t Transports() const;

 private:
  struct Transport;
  Transport& TransportFor(const std::string& proxy, bool insecure);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, bool>, std::unique_ptr<Transport>> transports_;
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace torvane::app::bridge
