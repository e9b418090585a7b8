/*
 * Turns TrustTunnel settings into a running listener. New picks the transports, then gives each
 * listen address a service that the TLS and QUIC sockets of that address feed. A service hands its
 * streams to BridgeHandler, which puts the inbound additions and the user into the context and
 * passes both on to the listener bridge. The sockets and services are kept in a State shared with
 * the Listener, so CloseKind and KindAddrs see what New has stored so far, also when New gives up
 * halfway.
 */
#include "core/listener/trusttunnel/trusttunnel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/common/net/socket.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/local/local.h"
#include "core/listener/local/tls.h"
#include "core/listener/protocol/server.h"
#include "core/log/log.h"
#include "core/transport/quic/endpoint.h"

namespace torvane::listener::trusttunnel {

namespace inbound = adapter::inbound;
namespace tt = transport::trusttunnel;

namespace {

using protocol::SplitList;

// The middle field is the host name; it stays empty because a source is known by address only.
bridge::Socksaddr FromAddrPort(const net::AddrPort& ap) { return {ap.Addr(), "", ap.Port()}; }

// Hands the service's streams to the tunnel through the listener bridge.
class BridgeHandler final : public tt::Handler {
 public:
  BridgeHandler(bridge::ListenerHandlerPtr handler, inbound::Additions additions)
      : handler_(std::move(handler)), additions_(std::move(additions)) {}

  Error NewConnection(const ContextPtr& ctx, net::ConnPtr conn, const tt::Metadata& m) override {
    return handler_->NewConnection(Context(ctx, m), std::move(conn), Inbound(m));
  }
  Error NewPacketConnection(const ContextPtr& ctx, net::PacketConnPtr conn,
                            const tt::Metadata& m) override {
    return handler_->NewPacketConnection(Context(ctx, m), std::move(conn), Inbound(m));
  }

 private:
  // Built anew for each stream: the additions belong to the listener, but the user belongs to the
  // stream.
  ContextPtr Context(const ContextPtr& ctx, const tt::Metadata& m) const {
    return bridge::WithUser(bridge::WithAdditions(ctx, additions_), m.User);
  }
  static bridge::InboundContext Inbound(const tt::Metadata& m) {
    bridge::Socksaddr dest{m.DestinationIP, m.DestinationHost, m.DestinationPort};
    return {m.Protocol, FromAddrPort(m.Source), dest};
  }
  bridge::ListenerHandlerPtr handler_;
  inbound::Additions additions_;
};

}  // namespace

struct Listener::State {
  std::vector<httpfront::Listeners> listeners;  // the sockets of each address, in order
  std::vector<net::Addr> udp_addrs;             // the HTTP/3 sockets, in listen order
  std::vector<std::shared_ptr<tt::Service>> services;
};

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
Listener::~Listener() = default;

Error Listener::CloseKind() {
  // A failure does not stop the loops, so one bad socket leaves no other open; of several errors
  // the last one is returned.
  Error last;
  for (auto& s : s_->services)
    if (Error e = s->Close()) last = e;
  for (auto& l : s_->listeners)
    if (Error e = l.Close()) last = e;
  return last;
}

std::vector<net::Addr> Listener::KindAddrs() const {
  std::vector<net::Addr> out;
  for (const auto& l : s_->listeners)
    for (const net::Addr& a : l.Addrs()) out.push_back(a);
  out.insert(out.end(), s_->udp_addrs.begin(), s_->udp_addrs.end());
  return out;
}
const std::vector<std::shared_ptr<tt::Service>>& Listener::Services() const { return s_->services; }

Result<ListenerPtr> New(const config::TrustTunnelServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto s = std::make_shared<Listener::State>();
  auto l = std::make_shared<Listener>(s);
  if (Error e = l->Init(
          settings.String(),
          {tunnel, constant::Type::TRUSTTUNNEL, std::move(additions), "DEFAULT-TRUSTTUNNEL", {}}))
    return e;

  if (settings.Certificate.empty() || settings.PrivateKey.empty())
    return Error::New("disallow using TrustTunnel without certificates config");

  // An empty list turns TCP on, while a list that names only UDP leaves it off.
  bool tcp = settings.Network.empty(), udp = false;
  for (std::string n : settings.Network) {
    // The unsigned char parameter keeps tolower within its valid range for bytes above 127.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n.rfind("tcp", 0) == 0)
      tcp = true;
    else if (n.rfind("udp", 0) == 0)
      udp = true;
  }
  if (!tcp && !udp)
    log::Warnln("TrustTunnel: network %v names neither tcp nor udp: nothing is served",
                settings.Network);

  // Read from l and not from the parameter: additions was moved into Init, which must have run by
  // now.
  auto bridge_handler = std::make_shared<BridgeHandler>(l->handler_, l->additions_);
  if (!tcp && !udp) return l;
  // The service in hand is not yet in s->services, so l->Close() alone would miss it.
  auto fail = [&](const std::shared_ptr<tt::Service>& service, Error e) {
    service->Close();
    l->Close();
    return e;
  };
  for (const std::string& addr : SplitList(settings.Listen)) {
    auto service = std::make_shared<tt::Service>(
        tt::ServiceOptions{Background(), settings.Users, bridge_handler, nullptr,
                           settings.CongestionController, settings.CWND, settings.BBRProfile});
    if (tcp) {
      // The accept callback holds the service weakly: the socket does not keep it alive, and a
      // connection that arrives after it is gone is closed.
      std::weak_ptr<tt::Service> weak = service;
      auto opened = httpfront::Listen(
          "trusttunnel", {addr},
          [&](const std::string& a) {
            config::AuthServer t = config::TLSSettings(settings, a);
            t.NextProtos = {"h2", "http/1.1"};
            return t;
          },
          nullptr,
          [weak](net::ConnPtr c) {
            if (auto svc = weak.lock())
              svc->ServeConn(c);
            else
              c->Close();
          });
      if (!opened.ok()) return fail(service, opened.error());
      // Stored at once, so that a failure in the QUIC part below closes these sockets through l.
      s->listeners.push_back(std::move(*opened));
    }
    if (udp) {
      // A second TLS block, as HTTP/3 needs its own ALPN. The UDP socket is bound apart from the
      // TCP one, so with port 0 the two can get different ports.
      config::AuthServer t = config::TLSSettings(settings, addr);
      t.NextProtos = {"h3"};
      auto cfg = local::BuildQuicServerConfig(t);
      if (!cfg.ok()) return fail(service, cfg.error());
      auto pc = net::ListenPacket("udp", addr);
      if (!pc.ok()) return fail(service, pc.error());
      (*pc)->WithSystemFd([](int fd) {
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
          log::Warnln("Failed to Reuse UDP Address: %s", std::strerror(errno));
      });
      auto ln = transport::quic::Listen(*pc, *cfg, tt::ServerQUICConfig(), true);
      if (!ln.ok()) return fail(service, ln.error());
      s->udp_addrs.push_back((*ln)->Addr());
      if (Error e = service->ServeQUIC(*ln)) return fail(service, e);
    }
    // Reached only when all chosen transports of the address are up; from here on Listener::Close
    // owns the shutdown.
    s->services.push_back(service);
  }
  return l;
}

}  // namespace torvane::listener::trusttunnel
