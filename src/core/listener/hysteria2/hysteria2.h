#pragma once
// The Hysteria2 server: one UDP socket per listen address, each served by its own copy of the
// Hysteria2 service (transport/hysteria2/server.h) with the shared users, TLS, rates, obfuscation
// and masquerade. Authenticated streams and UDP sessions go to the listener bridge as
// connections of the user whose password the client gave.
#include <memory>
#include <string>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/config/hysteria2_server.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"

namespace torvane::listener::hysteria2 {

class Listener final : public protocol::Server {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  ~Listener() override;

 private:
  // Streams come over QUIC only: an outside stream is closed.
  void Serve(net::ConnPtr conn) const override { conn->Close(); }
  // Ends the realm registration, closes every service, then every socket; the last failure.
  Error CloseKind() override;
  std::vector<net::Addr> KindAddrs() const override;
  friend Result<std::shared_ptr<Listener>> New(const config::Hysteria2Server&, constant::TunnelPtr,
                                               adapter::inbound::Additions);

  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-HYSTERIA2" and empty sub-rules. Errors: the
// bridge's, the TLS settings', "missing obfs password", "unknown obfs type: %s", "gecko: invalid
// packet size range", "gecko obfuscation is not supported", the masquerade's, a listen error.
Result<ListenerPtr> New(const config::Hysteria2Server& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::hysteria2
