#pragma once
// The HTTP front of the VMess, Trojan and VLESS servers: on every accepted connection (after TLS or
// REALITY) an HTTP/1.1 server whose one route, the configured WebSocket path, upgrades the
// request (a WebSocket or the plain HTTP upgrade, early data included) and hands the stream to
// the protocol's connection handler in the request's own task. Any other request gets 404.
// Early data comes in "Sec-WebSocket-Protocol" or, from a client set up without that header,
// appended to the path.
//
// The front also speaks HTTP/2: by prior knowledge (a connection that opens with the HTTP/2
// preface, in the clear or under TLS) and by ALPN "h2". With a gRPC service name, calls on the
// service path are carried streams for the same handler. With a WebSocket path, the HTTP/2
// side allows extended CONNECT and a CONNECT with ":protocol" "websocket" on that path opens a
// WebSocket over the HTTP/2 stream (answered 200; early data as over HTTP/1.1); another
// ":protocol" gets 501. Other HTTP/2 requests get 404.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/http2/session.h"
#include "core/common/net/conn.h"
#include "core/listener/config/auth_server.h"
#include "core/listener/local/local.h"

namespace torvane::httpserver {
class Server;
}
namespace torvane::transport::xhttp {
class ServerHandler;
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

// How long an HTTP/2 connection of the front may stay without an open stream before it is
// closed (30 s; tests shorten it). Read as each connection starts.
inline constexpr Duration kH2IdleTimeout = std::chrono::seconds(30);
void SetH2IdleTimeout(Duration d);

class Front {
 public:
  // ws_path, when given, must begin with "/" ("ws-path %q must begin with \"/\"" otherwise);
  // grpc_service_name, when given, turns the HTTP/2 side on. At least one of them is given.
  // xhttp, when given, takes the requests under its prefix and turns HTTP/2 on.
  static Result<std::unique_ptr<Front>> New(
      std::string ws_path, StreamHandler handler, std::string grpc_service_name = {},
      std::shared_ptr<transport::xhttp::ServerHandler> xhttp = nullptr);
  ~Front();

  // Serves HTTP on conn until the client goes, a request fails, or a stream taken from it ends.
  // The deadline already set on conn bounds the request heads; an upgraded stream gets none.
  void ServeConn(const net::ConnPtr& conn);

  // The ALPN protocols the TLS of the front offers, the server's choice first: with a gRPC
  // service name or XHTTP "h2", then "http/1.1" when the WebSocket route or XHTTP is set; with only
  // the WebSocket route "http/1.1", then "h2" (so a client that offers both keeps upgrading over
  // HTTP/1.1, and one that offers only "h2" gets the WebSocket over HTTP/2).
  std::vector<std::string> NextProtos() const;

 private:
  // The HTTP/2 side: XHTTP requests under its prefix, gRPC calls, extended CONNECT on the
  // WebSocket path, 404 for the rest.
  http2::ServerHandler H2Handler() const;
  Front(std::unique_ptr<httpserver::Server> server, std::string ws_path,
        std::string grpc_service_name, StreamHandler handler,
        std::shared_ptr<transport::xhttp::ServerHandler> xhttp);
  std::unique_ptr<httpserver::Server> server_;
  std::shared_ptr<transport::xhttp::ServerHandler> xhttp_;
  const std::string ws_path_;
  const bool ws_;
  const std::string grpc_service_name_;
  StreamHandler handler_;
};

// The sockets of one protocol server entry.
class Listeners {
 public:
  Listeners() = default;
  explicit Listeners(std::vector<local::TCPListenerPtr> sockets) : sockets_(std::move(sockets)) {}
  // Closes every socket; the last failure. Connections being served finish on their own.
  Error Close();
  std::vector<net::Addr> Addrs() const;

 private:
  std::vector<local::TCPListenerPtr> sockets_;
};

// The listening side that the protocol servers share: a TCP listener on every address, with the
// TLS (or REALITY) settings that tls_for gives it and no proxy authentication; each accepted
// connection goes to serve, or to the front when there is one (TLS then offers the front's
// protocols: "h2" when it carries gRPC, "http/1.1" when it has a WebSocket route).
// What it opened is closed again when one address fails.
Result<Listeners> Listen(std::string_view kind, const std::vector<std::string>& addrs,
                         const std::function<config::AuthServer(const std::string& addr)>& tls_for,
                         std::shared_ptr<Front> front, StreamHandler serve);

// The protocol servers' listening side whole: the front when ws_path, grpc_service_name or
// xhttp is set (a bad route fails before anything listens), then Listen with serve behind it.
Result<Listeners> ListenWithRoutes(
    std::string_view kind, const std::vector<std::string>& addrs,
    const std::function<config::AuthServer(const std::string& addr)>& tls_for,
    const std::string& ws_path, const std::string& grpc_service_name, StreamHandler serve,
    std::shared_ptr<transport::xhttp::ServerHandler> xhttp = nullptr);

}  // namespace torvane::listener::httpfront
