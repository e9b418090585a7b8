#pragma once
// The page's local HTTP servers: each under an identifier the page chose, with an optional
// static route (regular files below one folder), an optional upload route, and every other
// request handed to the page as an event and answered by the page's event back.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/encoding/json.h"

namespace torvane::app::bridge {

// The page's answer to a forwarded request, from the values of its event.
struct ResponseData {
  int64_t status = 200;
  std::map<std::string, std::string> headers;
  std::string body = "A sample http server";
};
ResponseData BuildResponse(const Json& values);

// A route text the request multiplexer takes: it begins with "/" and is not "/" itself.
bool ValidRoute(const std::string& route);
// Whether the route pattern claims the path: a pattern ending in "/" claims its sub-tree, any
// other only itself.
bool RouteMatches(const std::string& pattern, const std::string& path);
// The last element of an upload's name by '/' or '\'; "" for a name that must not be stored
// ("", ".", "..").
std::string UploadFileName(const std::string& name);
// Uploads are written as they arrive, in writes of at most this many bytes (the most of a body
// held in memory at once).
inline constexpr size_t kUploadWriteBytes = 256 * 1024;

class LocalServers {
 public:
  struct Entry;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> entries;
  std::atomic<uint64_t> requests{0};
  void StopAll();
};

}  // namespace torvane::app::bridge
