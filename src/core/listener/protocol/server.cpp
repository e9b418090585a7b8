/*
 * Carries the shared life of a protocol server: Init builds the handler to the tunnel, Listen or
 * ListenPlain opens the sockets, and Close takes them down. Accepted connections reach the kind's
 * Serve through the callback from ServeFunction. Init has to come before the sockets open, because
 * a connection may arrive at once and needs the handler and the additions.
 */
#include "core/listener/protocol/server.h"

#include "core/listener/inbound/listen.h"
#include "core/listener/local/local.h"

namespace torvane::listener::protocol {

Server::~Server() = default;

// A failure does not stop the closing of the rest; a later error replaces an earlier one.
Error Server::Close() {
  Error last = listeners_.Close();
  for (const auto& l : plain_)
    if (Error e = l->Close()) last = e;
  if (Error e = CloseKind()) last = e;
  return last;
}

std::vector<net::Addr> Server::AddrList() const {
  std::vector<net::Addr> out = listeners_.Addrs();
  for (const auto& l : plain_) out.push_back(l->Addr());
  for (net::Addr& a : KindAddrs()) out.push_back(std::move(a));
  return out;
}

Error Server::Init(std::string config, Inbound inbound) {
  config_ = std::move(config);
  additions_ = inbound.additions.empty()
                   ? local::DefaultAdditions(std::string(inbound.default_name))
                   : std::move(inbound.additions);
  bridge::ListenerConfig lc;
  lc.Tunnel = std::move(inbound.tunnel);
  lc.Type = inbound.type;
  // A copy goes to the handler, as NewContext needs the same additions later for each context it
  // makes.
  lc.Additions = additions_;
  lc.MuxOption = std::move(inbound.mux);
  auto handler = bridge::ListenerHandler::New(lc);
  if (!handler.ok()) return handler.error();
  handler_ = *handler;
  return Error();
}

// The weak pointer keeps the callback from extending the server's life; while a connection is
// served, the locked pointer does hold it. The server must be owned by a shared_ptr, or lock gives
// null and connections are closed unserved.
std::function<void(net::ConnPtr)> Server::ServeFunction() const {
  std::weak_ptr<const Server> weak = weak_from_this();
  return [weak](net::ConnPtr c) {
    if (auto self = weak.lock())
      self->Serve(std::move(c));
    else
      c->Close();
  };
}

Error Server::Listen(Sockets sockets) {
  auto listeners = httpfront::ListenWithRoutes(
      sockets.kind, SplitList(sockets.listen), sockets.tls_for, sockets.ws_path,
      sockets.grpc_service_name, ServeFunction(), std::move(sockets.xhttp));
  if (!listeners.ok()) {
    Close();
    return listeners.error();
  }
  listeners_ = std::move(*listeners);
  return Error();
}

Error Server::ListenPlain(std::string_view kind, const std::vector<std::string>& addrs) {
  const std::string name(kind);
  for (const std::string& addr : addrs) {
    auto ln = adapter::inbound::ListenContext(Background(), "tcp", addr);
    if (!ln.ok()) {
      // Also closes the loops already started for earlier addresses, so a failure does not leave
      // part of the list listening.
      Close();
      return ln.error();
    }
    plain_.push_back(serve::StreamListener::Start(std::move(ln).value(), addr, name + " accept",
                                                  name + " conn", ServeFunction()));
  }
  return Error();
}

ContextPtr Server::NewContext(const std::string& user) const {
  ContextPtr ctx = bridge::WithAdditions(Background(), additions_);
  if (!user.empty()) ctx = bridge::WithUser(ctx, user);
  return ctx;
}

bridge::Socksaddr FromNetAddr(const net::Addr& a) {
  net::AddrPort ap = a.AddrPort();
  return {ap.Addr(), "", ap.Port()};
}

bridge::Socksaddr FromSocks(const transport::socks5::Addr& a) {
  namespace s5 = transport::socks5;
  if (a.Type() == s5::kAtypDomainName) {
    // The bytes are the type, the name's length, the name and a big-endian port. For 3, 9,
    // "a.example", 0, 80 the name is bytes 2 to 10 and the port 0 << 8 | 80 = 80.
    auto b = a.bytes();
    return {{},
            std::string(b.begin() + 2, b.begin() + 2 + b[1]),
            static_cast<uint16_t>(b[b.size() - 2] << 8 | b.back())};
  }
  return FromNetAddr(a.UDPAddr());
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // After the last comma, comma is npos and the count is huge, which substr cuts to the rest of
    // the text. Thus "a,,b" gives "a", "" and "b", and "a," ends with an empty part.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace torvane::listener::protocol
