/*
 * Lets WebSocket, gRPC and XHTTP share one listening address. ListenWithRoutes builds a Front when
 * at least one route is set, and Listen starts a listener per address that passes each connection
 * to Front::ServeConn, or straight to the stream handler without a Front. ServeConn looks for the
 * HTTP/2 preface and then uses either the HTTP/1.1 server made in Front::New or the handler chain
 * from H2Handler. Both sides match WebSocket paths with MatchPath and EarlyDataInPath; accepted
 * WebSocket and gRPC streams end in the same StreamHandler, while XHTTP requests go to their own
 * handler.
 */
#include "core/listener/httpfront/httpfront.h"

#include <atomic>

#include "core/common/encoding/format.h"
#include "core/common/http/server/server.h"
#include "core/common/http2/preface.h"
#include "core/common/http2/session.h"
#include "core/common/http2/stream_conn.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/deadline_conn.h"
#include "core/transport/gun/gun.h"
#include "core/transport/websocket/websocket.h"
#include "core/transport/websocket/websocket_server.h"
#include "core/transport/xhttp/server.h"

namespace torvane::listener::httpfront {

namespace {
// Shared by all fronts in the process, and atomic because connections may read it while
// SetH2IdleTimeout writes. ServeConn loads it once per HTTP/2 connection, so a change does not
// touch connections already being served.
std::atomic<int64_t> h2_idle_ns{std::chrono::nanoseconds(kH2IdleTimeout).count()};
}  // namespace

void SetH2IdleTimeout(Duration d) {
  h2_idle_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// A pattern that ends in '/' matches as a prefix: "/tunnel/" takes "/tunnel/" and "/tunnel/a/b"
// but not "/tunnel". Any other pattern must equal the path.
bool MatchPath(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '/') return path.substr(0, pattern.size()) == pattern;
  return path == pattern;
}

// Splits early data off a path that continues an exact pattern: "/ws" and "/wsaGVsbG8gZWFybHk"
// give "aGVsbG8gZWFybHk". An equal path gives nothing, nor does a subtree pattern, which matches
// longer paths by itself. The result is a view into path, so the caller must keep that string
// alive.
std::optional<std::string_view> EarlyDataInPath(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || pattern.back() == '/' || path.size() <= pattern.size() ||
      path.substr(0, pattern.size()) != pattern)
    return std::nullopt;
  std::string_view rest = path.substr(pattern.size());
  // Our client appends the URL alphabet without padding; a '/' goes on the path instead.
  if (rest.find_first_of("/+=") != std::string_view::npos ||
      !transport::websocket::DecodeEarlyData(rest))
    return std::nullopt;
  return rest;
}

Result<std::unique_ptr<Front>> Front::New(std::string ws_path, StreamHandler handler,
                                          std::string grpc_service_name,
                                          std::shared_ptr<transport::xhttp::ServerHandler> xhttp) {
  if (ws_path.empty() && grpc_service_name.empty() && !xhttp)
    return Error::New("the HTTP front needs a ws-path or a grpc-service-name");
  if (ws_path.empty()) {
    // No WebSocket route: every HTTP/1.1 request outside the XHTTP prefix is unknown.
    auto none = [xhttp](httpserver::Request& req, httpserver::ResponseWriter& w) {
      if (xhttp && xhttp->Owns(req.path)) return xhttp->ServeHTTP1(req, w);
      httpserver::WritePlain(w, httpserver::kStatusNotFound, "404 page not found\n");
    };
    return std::unique_ptr<Front>(new Front(std::make_unique<httpserver::Server>(none), "",
                                            std::move(grpc_service_name), std::move(handler),
                                            std::move(xhttp)));
  }
  if (ws_path.front() != '/') return Errorf("ws-path %q must begin with \"/\"", ws_path);
  // The lambda holds its own copies of the path, the handler and xhttp, since the parameters are
  // moved into the Front further down.
  auto serve = [path = ws_path, handler, xhttp](httpserver::Request& req,
                                                httpserver::ResponseWriter& w) {
    if (xhttp && xhttp->Owns(req.path)) return xhttp->ServeHTTP1(req, w);
    auto decoded = httpserver::PathUnescape(req.path);
    std::optional<std::string_view> early;
    // Early data is looked for only when the plain match fails. The view points into decoded,
    // which therefore has to live until the upgrade below is done.
    if (decoded.ok() && !MatchPath(path, *decoded)) early = EarlyDataInPath(path, *decoded);
    if (!decoded.ok() || (!MatchPath(path, *decoded) && !early)) {
      httpserver::WritePlain(w, httpserver::kStatusNotFound, "404 page not found\n");
      return;
    }
    auto stream = transport::websocket::StreamUpgradedWebsocketConn(
        w, req, early.value_or(std::string_view()));
    if (!stream.ok()) {
      httpserver::WritePlain(w, httpserver::kStatusInternalServerError, stream.error().Text());
      return;
    }
    // The accept loop's deadline bounded the TLS handshake and the request head; the
    // protocol sets its own for its header.
    (*stream)->SetDeadline(kNoDeadline);
    handler(std::move(stream).value());
  };
  return std::unique_ptr<Front>(new Front(std::make_unique<httpserver::Server>(std::move(serve)),
                                          std::move(ws_path), std::move(grpc_service_name),
                                          std::move(handler), std::move(xhttp)));
}

// ws_ is computed from the member ws_path_, because the parameter has been moved from by then.
// This needs ws_path_ to be declared before ws_ in the class.
Front::Front(std::unique_ptr<httpserver::Server> server, std::string ws_path,
             std::string grpc_service_name, StreamHandler handler,
             std::shared_ptr<transport::xhttp::ServerHandler> xhttp)
    : server_(std::move(server)),
      xhttp_(std::move(xhttp)),
      ws_path_(std::move(ws_path)),
      ws_(!ws_path_.empty()),
      grpc_service_name_(std::move(grpc_service_name)),
      handler_(std::move(handler)) {}

Front::~Front() = default;

std::vector<std::string> Front::NextProtos() const {
  // The order is the server's preference. With WebSocket alone "http/1.1" leads, so clients
  // offering both keep the classic upgrade; with gRPC or XHTTP "h2" leads. A front with gRPC alone
  // leaves "http/1.1" out, as it could answer such requests only with 404.
  if (grpc_service_name_.empty() && !xhttp_) return {"http/1.1", "h2"};
  std::vector<std::string> out{"h2"};
  if (ws_ || xhttp_) out.push_back("http/1.1");
  return out;
}

namespace {

void NotFound(http2::ServerStream& s) {
  // Respond returns an error, so a true result means that the head was not sent and the body is
  // skipped.
  if (s.Respond(404, {{"content-type", "text/plain; charset=utf-8"},
                      {"x-content-type-options", "nosniff"}}))
    return;
  static constexpr std::string_view kNotFound = "404 page not found\n";
  s.ResponseBody()->Write({reinterpret_cast<const uint8_t*>(kNotFound.data()), kNotFound.size()});
}

// Folds only A to Z and does not depend on the locale, so "WebSocket" equals "websocket" while
// bytes outside ASCII must be identical.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A WebSocket opened by an extended CONNECT on the HTTP/2 stream s: the stream's bodies carry
// the frames (masked by the client, as over HTTP/1.1), and the answer is 200 instead of 101.
void ServeWebsocketOverH2(http2::ServerStream& s, const std::string& ws_path,
                          const StreamHandler& handler) {
  const http2::RequestHead& req = s.Request();
  if (!EqualFoldAscii(req.protocol, "websocket")) {
    if (s.Respond(501, {{"content-type", "text/plain; charset=utf-8"}})) return;
    static constexpr std::string_view kText = "unsupported protocol\n";
    s.ResponseBody()->Write({reinterpret_cast<const uint8_t*>(kText.data()), kText.size()});
    return;
  }
  // The query is cut before unescaping, so an escaped "%3F" stays part of the path. Without a '?'
  // find gives npos and substr keeps the whole path.
  const std::string_view raw = std::string_view(req.path).substr(0, req.path.find('?'));
  auto decoded = httpserver::PathUnescape(raw);
  std::optional<std::string_view> early;
  if (decoded.ok() && !MatchPath(ws_path, *decoded)) early = EarlyDataInPath(ws_path, *decoded);
  if (!decoded.ok() || (!MatchPath(ws_path, *decoded) && !early)) {
    NotFound(s);
    return;
  }
  // The header field wins over data in the path. In both cases text is a copy, independent of the
  // request and of decoded.
  std::string text = http2::FieldValue(req.fields, "sec-websocket-protocol");
  if (text.empty() && early) text = *early;
  if (s.Respond(200, {})) return;
  net::ConnPtr stream = std::make_shared<http2::StreamConn>(s.RequestBody(), s.ResponseBody(),
                                                            s.LocalAddr(), s.RemoteAddr());
  // The layers from the inside out are the two stream bodies as one connection, a buffer, the
  // WebSocket framing in its server role, and deadlines on top.
  stream = net::NewDeadlineConn(
      std::make_shared<transport::websocket::WebsocketConn>(net::NewBufferedConn(stream), true));
  // Early data is placed in front of the stream, so the handler reads it before the first frame. A
  // field that does not decode, such as an ordinary subprotocol name, is ignored and the tunnel
  // goes on without it.
  if (auto data = transport::websocket::DecodeEarlyData(text); data && !data->empty())
    stream = net::NewCachedConn(stream, std::move(*data));
  // The handler gets a copy of the pointer, as the stream is still needed for the Close below. It
  // must not return while the tunnel is in use, because its return ends the stream.
  handler(stream);
  // The stream ends with this request: nothing more is written to it.
  stream->Close();
}

}  // namespace

// Builds the chain from the inside out: 404 or WebSocket first, gRPC around it, XHTTP outermost. A
// request meets them in the reverse order, so a path owned by XHTTP does not reach the others. The
// lambdas capture copies and not this.
http2::ServerHandler Front::H2Handler() const {
  StreamHandler handler = handler_;
  auto carried = [handler](net::ConnPtr c) {
    // The accept loop's deadline bounded the TLS handshake; the protocol sets its own.
    c->SetDeadline(kNoDeadline);
    handler(std::move(c));
  };
  http2::ServerHandler h2 = [](http2::ServerStream& s) { NotFound(s); };
  if (ws_)
    h2 = [path = ws_path_, carried](http2::ServerStream& s) {
      // A CONNECT without :protocol is an ordinary one and gets the 404 like any other request.
      if (s.Request().method == "CONNECT" && !s.Request().protocol.empty()) {
        ServeWebsocketOverH2(s, path, carried);
        return;
      }
      NotFound(s);
    };
  if (!grpc_service_name_.empty())
    h2 = transport::gun::NewServerHandler(grpc_service_name_, carried, std::move(h2));
  if (auto x = xhttp_)
    h2 = [x, inner = std::move(h2)](http2::ServerStream& s) {
      const std::string& path = s.Request().path;
      if (x->Owns(std::string_view(path).substr(0, path.find('?')))) return x->ServeHTTP2(s);
      inner(s);
    };
  return h2;
}

void Front::ServeConn(const net::ConnPtr& conn) {
  // HTTP/2 is told by its preface, under TLS (after "h2") and in the clear alike.
  http2::Sniffed sniffed = http2::SniffPreface(*conn);
  if (sniffed.err) {
    conn->Close();
    return;
  }
  // Sniffing has already consumed these bytes. Both branches must pass them on, or the protocol
  // behind would miss the start of the client's data.
  std::vector<uint8_t> head = std::move(sniffed.head);
  if (sniffed.h2) {
    http2::DuplexOptions options;
    options.idle_timeout =
        std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(h2_idle_ns.load()));
    // Extended CONNECT is allowed only when there is a WebSocket path; otherwise such a request is
    // malformed and its stream is reset before any handler can answer.
    options.enable_connect_protocol = ws_;
    http2::ServeConn(conn, H2Handler(), options, head);
    return;
  }
  server_->ServeConn(net::NewCachedConn(conn, std::move(head)));
}

// Goes on after a failure, so that every socket gets closed, and returns the last error met.
Error Listeners::Close() {
  Error last;
  for (auto& l : sockets_)
    if (Error e = l->Close()) last = e;
  return last;
}

std::vector<net::Addr> Listeners::Addrs() const {
  std::vector<net::Addr> out;
  for (auto& l : sockets_) out.push_back(l->Addr());
  return out;
}

Result<Listeners> Listen(std::string_view kind, const std::vector<std::string>& addrs,
                         const std::function<config::AuthServer(const std::string& addr)>& tls_for,
                         std::shared_ptr<Front> front, StreamHandler serve) {
  std::vector<local::TCPListenerPtr> out;
  for (const std::string& addr : addrs) {
    config::AuthServer tcp = tls_for(addr);
    // This replaces whatever store tls_for set, and the callback below ignores its store argument:
    // users are left to the protocol's handler.
    tcp.AuthStore = authstore::Nil();
    if (front) tcp.NextProtos = front->NextProtos();
    // The copies keep the front and the handler alive through a call even when the listener,
    // and with it this callback, goes away meanwhile.
    auto t = local::TCPListener::Start(kind, tcp, false,
                                       [front, serve](net::ConnPtr c, authstore::AuthStorePtr) {
                                         if (std::shared_ptr<Front> f = front) {
                                           f->ServeConn(c);
                                         } else {
                                           StreamHandler h = serve;
                                           h(std::move(c));
                                         }
                                       });
    // It is all or nothing: when one address fails, the listeners already started are closed
    // before the error is returned.
    if (!t.ok()) {
      for (auto& l : out) l->Close();
      return t.error();
    }
    out.push_back(*t);
  }
  return Listeners(std::move(out));
}

Result<Listeners> ListenWithRoutes(
    std::string_view kind, const std::vector<std::string>& addrs,
    const std::function<config::AuthServer(const std::string& addr)>& tls_for,
    const std::string& ws_path, const std::string& grpc_service_name, StreamHandler serve,
    std::shared_ptr<transport::xhttp::ServerHandler> xhttp) {
  // Stays null without any route, and Listen then gives raw connections to serve. With a front,
  // serve is reached through the routes instead.
  std::shared_ptr<Front> front;
  if (!ws_path.empty() || !grpc_service_name.empty() || xhttp) {
    auto made = Front::New(ws_path, serve, grpc_service_name, std::move(xhttp));
    if (!made.ok()) return made.error();
    front = std::move(made).value();
  }
  return Listen(kind, addrs, tls_for, std::move(front), std::move(serve));
}

}  // namespace torvane::listener::httpfront
