#pragma once
// The HTTP front of the VMess and Trojan servers: on every accepted connection (after TLS or
// REALITY) an HTTP/1.1 server whose one route, the configured WebSocket path, upgrades the
// request (a WebSocket or the plain HTTP upgrade, early data included) and hands the stream to
// the protocol's connection handler in the request's own task. Any other request gets 404.
// Early data comes in "Sec-WebSocket-Protocol" or, from a client set up without that header,
// appended to the path.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"

namespace torvane::httpserver {
class Server;
}

namespace torvane::listener::httpfront {

// Serves one stream that came out of the front; returns when the stream is done.
using StreamHandler = std::function<void(net::ConnPtr stream)>;

// The path rule of the front: a pattern that ends in "/" takes the whole subtree below it,
// any other pattern only that exact path. path is the request's path, percent-decoded.
bool MatchPath(std::string_view pattern, std::string_view path);
// Early data that a client appended to an exact path: the rest of path behind pattern when it
// is Base64 text of the URL alphabet without padding; nullopt otherwise (and always for a
// subtree pattern, whose paths go on).
std::optional<std::string_view> EarlyDataInPath(std::string_view pattern, std::string_view path);

class Front {
 public:
  // ws_path must begin with "/" ("ws-path %q must begin with \"/\"" otherwise).
  static Result<std::unique_ptr<Front>> New(std::string ws_path, StreamHandler handler);
  ~Front();

  // Serves HTTP on conn until the client goes, a request fails, or a stream taken from it ends.
  // The deadline already set on conn bounds the request heads; an upgraded stream gets none.
  void ServeConn(const net::ConnPtr& conn);

 private:
  explicit Front(std::unique_ptr<httpserver::Server> server);
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace torvane::listener::httpfront
