#pragma once
// The TUIC server: one QUIC listener (0-RTT allowed, datagrams on) per listen address, serving
// version 4 for the configured tokens and version 5 for the configured users, both at once when
// both are given. Relayed connections go to the listener bridge (so the multiplexer and UDP over
// stream reach the tunnel too), packets straight to the tunnel with the source
// "tuic-<connection>-<association>".
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"
#include "core/transport/quic/config.h"
#include "core/transport/tuic/server.h"

namespace torvane::listener::tuic {

// The server's settings completed with their defaults: 15000 ms idle, 1000 ms to authenticate,
// "h3", a 1400-byte datagram frame with the relay size within it, a congestion window of 32.
config::TuicServer Completed(const config::TuicServer& s);
// The QUIC settings of a completed record.
transport::quic::Config QuicSettings(const config::TuicServer& s);

class Listener final : public protocol::Server {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  ~Listener() override;

  // Connections whose handshake took 0-RTT early data (clients with reduce-rtt).
  uint64_t ZeroRttConnections() const;
  // Connections whose client hello came encrypted (ECH) and was opened with the server's keys.
  uint64_t EchConnections() const;
  // Client connections past their handshake that have not ended yet.
  size_t OpenConnections() const;

 private:
  // Streams come over QUIC only: an outside stream is closed.
  void Serve(net::ConnPtr conn) const override { conn->Close(); }
  // Closes the QUIC listeners (and their connections) in order; the first failure.
  Error CloseKind() override;
  std::vector<net::Addr> KindAddrs() const override;
  friend Result<std::shared_ptr<Listener>> New(const config::TuicServer&, constant::TunnelPtr,
                                               adapter::inbound::Additions);

  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-TUIC". Errors: "tuic: no token nor users", the
// TLS block's, "Failed to Reuse UDP Address: %s" for a socket that cannot be opened.
Result<ListenerPtr> New(const config::TuicServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::tuic
