#pragma once
// The sources of provider content: a local file (`FileVehicle`) and an HTTP download
// (`HTTPVehicle`), and the safe write that both use for the local copy.
//
// Downloads go through the running core's requester (`SetRequester`): the core's HTTP helper
// installs itself there, so this folder needs nothing of the tunnel. Without one every download
// fails with ErrNoRequester.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"
#include "core/common/utils/current.h"
#include "core/constant/provider/provider.h"

namespace torvane::component::resource {

using WallTime = std::chrono::system_clock::time_point;

// Header fields by canonical name, each with its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// The most bytes a source may hand over when it sets no size limit of its own: far above any
// real rule set, proxy list or geo database, low enough that a runaway body cannot take the
// process's memory.
inline constexpr int64_t kMaxContentBytes = int64_t{256} << 20;

// "no HTTP requester is installed"
extern const Error ErrNoRequester;

// One HTTP answer with its body still to be read. Destroying it closes the connection.
class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  std::string status_line;  // the code and the reason phrase: "404 Not Found"
  Header header;
  // The first value of a field (the name in any case), or "".
  std::string Get(std::string_view name) const;
  // The next body bytes into out: 0 at the end of the body, or an error.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};
using ResponsePtr = std::unique_ptr<Response>;

// The requester and the ETag switch of one core (see hub::Core); the functions below act on the
// running core's. A process without a core gets one set made at first use.
struct Downloads;  // vehicle.cpp
std::shared_ptr<Downloads> NewDownloads();
utils::CurrentSlot<Downloads>& DownloadsSlot();

// Performs one request; proxy names the proxy or group the connection must use ("" lets the
// rules decide). The context governs the whole exchange, body included.
using Requester = std::function<Result<ResponsePtr>(const ContextPtr& ctx, std::string_view url,
                                                    std::string_view method, const Header& header,
                                                    std::string_view proxy)>;
void SetRequester(Requester requester);
Requester CurrentRequester();

// Whether downloads send and record ETags (the general setting "etag-support").
bool ETagSupport();
void SetETagSupport(bool on);

// The URL as errors and logs may show it: without user information, query or fragment.
std::string RedactURL(std::string_view url);

// Reads up to limit bytes of a body; more than limit is an error that names the limit, so a cut
// body is never taken for the whole. The bodies being read hold memory from one budget for all
// downloads of the process (kMaxDownloadBytesTogether): each download may go up to its own
// limit, but many of them at once (providers at a hostile server that never ends its bodies)
// cannot add up past the budget; a body that would fails with "downloads in progress hold
// more than <budget> bytes together" and gives its share back.
Result<std::vector<uint8_t>> ReadBody(Response& response, int64_t limit);

// One download of the largest size fits (with its read-ahead chunk).
inline constexpr int64_t kMaxDownloadBytesTogether = kMaxContentBytes + (int64_t{1} << 20);
// The bytes the bodies being read hold now.
int64_t DownloadBytesHeld();
namespace inject {
// Tests: another budget for all downloads together; the former one.
int64_t SetDownloadBytesTogether(int64_t bytes);
}  // namespace inject

// Writes data to path so that a failure part-way leaves the previous file whole: missing folders
// are made (0755), the bytes go to a temporary file in the same folder that replaces path in
// one rename. The file is 0644 whatever the umask: never writable by group or others.
Error SafeWrite(const std::string& path, std::span<const uint8_t> data);

// Reads a whole file of at most kMaxContentBytes.
Result<std::vector<uint8_t>> ReadFile(const std::string& path);

class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  Result<constant::provider::VehicleContent> Read(const ContextPtr& ctx,
                                                  const utils::HashType& previous) override;
  constant::provider::VehicleType Type() const override {
    return constant::provider::VehicleType::File;
  }
  std::string Url() const override { return "file://" + path_; }
  Error Write(std::span<const uint8_t> data) override { return SafeWrite(path_, data); }

 private:
  std::string path_;
};

class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  // size_limit: a positive value caps the body, a longer body fails the read; 0 or less allows
  // up to kMaxContentBytes.
  HTTPVehicle(std::string url, std::string path, std::string proxy, Header header, Duration timeout,
              int64_t size_limit);
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // A 304 answer to a conditional request gives no bytes, marked not modified, with previous.
  Result<constant::provider::VehicleContent> Read(const ContextPtr& ctx,
                                                  const utils::HashType& previous) override;
  constant::provider::VehicleType Type() const override {
    return constant::provider::VehicleType::HTTP;
  }
  std::string Url() const override { return url_; }
  Error Write(std::span<const uint8_t> data) override { return SafeWrite(path_, data); }

  // Sees every response before its status is looked at (a subscription's usage header).
  void SetInRead(std::function<void(const Response&)> in_read) { in_read_ = std::move(in_read); }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  Header header_;
  Duration timeout_;
  int64_t size_limit_;
  std::function<void(const Response&)> in_read_;
};

// Where a provider's content comes from, as its "type", "path", "url", "proxy", "header" and
// "size-limit" keys give it.
struct ProviderSource {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  Header Headers;
  int64_t SizeLimit = 0;
};

// The vehicle of a provider: "file" reads Path; "http" downloads URL into Path or, without one,
// into the file named by the URL's hash under the prefix (the one copy that providers of one URL
// share). A path outside the safe folders is refused with the home folder's error. Null for any
// other type, which the caller names in its own error.
Result<constant::provider::VehiclePtr> NewProviderVehicle(const ProviderSource& source,
                                                          std::string_view hash_prefix,
                                                          Duration timeout);

}  // namespace torvane::component::resource
