#pragma once
// The TrustTunnel server: one service per listen address over a TLS listener that offers "h2"
// and "http/1.1"; every CONNECT stream that passes proxy authorization goes to the listener
// bridge as one connection (or UDP association) of its user. The "network" list chooses the
// transports: entries are lowered and read by prefix ("tcp…": HTTP/2 and HTTP/1.1 over TLS,
// "udp…": HTTP/3 over QUIC with 0-RTT); none given means TCP.
#include <memory>
#include <string>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/config/trusttunnel_server.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"
#include "core/transport/trusttunnel/service.h"

namespace torvane::listener::trusttunnel {

// The services and their sockets are the kind's: each address has its own service.
class Listener final : public protocol::Server {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  ~Listener() override;

  const std::vector<std::shared_ptr<transport::trusttunnel::Service>>& Services() const;

 private:
  // Each service reads its own sockets: an outside stream is closed.
  void Serve(net::ConnPtr conn) const override { conn->Close(); }
  // Closes the services and the sockets; only a real failure is reported.
  Error CloseKind() override;
  // TCP addresses, then UDP addresses.
  std::vector<net::Addr> KindAddrs() const override;
  friend Result<std::shared_ptr<Listener>> New(const config::TrustTunnelServer&,
                                               constant::TunnelPtr, adapter::inbound::Additions);

  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-TRUSTTUNNEL". Errors: the TLS block's,
// "disallow using TrustTunnel without certificates config", the bridge's and a listen error
// (what was opened is closed again).
Result<ListenerPtr> New(const config::TrustTunnelServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::trusttunnel
