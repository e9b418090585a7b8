#pragma once
// QUIC over a packet socket: a client dial (one connection that owns its socket) and a server
// listener (many connections on one socket). Each endpoint runs two tasks: a reader that hands
// every datagram to its connection (by destination connection ID) or, on a listener, answers new
// clients (Version Negotiation, Retry, a new connection, a stateless reset for a stray packet),
// and a driver that runs the connections' timers and sends what they produce.
#include <memory>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/component/tls/handshake.h"
#include "core/component/tls/server.h"
#include "core/transport/quic/connection.h"

namespace torvane::transport::quic {

// Dials the server at remote over pc; the connection owns pc from here on and closes it when
// it ends (also when the dial fails, before Dial returns). With early, returns as soon as 0-RTT
// data can go (tls->sessions holds a ticket with early data for the name): streams open at
// once. When the server refuses the early data after some of it went out in 0-RTT, the
// connection ends with ErrZeroRTTRejected; when nothing went yet (the caller waited for the
// handshake), it goes on in 1-RTT under the limits of this handshake. Otherwise returns once
// the handshake completed.
Result<ConnectionPtr> Dial(const ContextPtr& ctx, net::PacketConnPtr pc, const net::Addr& remote,
                           std::shared_ptr<const tls::ClientConfig> tls, const Config& config,
                           bool early = false);

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; ErrServerClosed once the listener is closed.
  virtual Result<ConnectionPtr> Accept(const ContextPtr& ctx) = 0;
  // Closes every connection and the socket.
  virtual Error Close() = 0;
  virtual net::Addr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Serves QUIC on pc (owned). Accept hands out connections whose handshake completed; an early
// listener hands them out as soon as the server's first flight went (0-RTT streams and
// datagrams can arrive, the server may send 0.5-RTT data; HandshakeComplete tells when it is
// done).
Result<ListenerPtr> Listen(net::PacketConnPtr pc, std::shared_ptr<const tls::ServerConfig> tls,
                           const Config& config, bool early = false);

}  // namespace torvane::transport::quic
