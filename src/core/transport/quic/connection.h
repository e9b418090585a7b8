#pragma once
// A QUIC connection and its streams, as callers use them. Connections come from Dial (client)
// or a Listener (server), endpoint.h. Every call may come from any task; blocking calls park
// the caller until their condition, their context or deadline, or the connection's end.
//
// Streams are net::Conn (they pass the connection conformance suite): Write blocks while the
// stream's send buffer is full (flow control or congestion) and returns at its deadline; Read
// returns EOF once the peer's FIN is read; CloseWrite sends FIN; Close sends FIN and stops
// reading (STOP_SENDING with code 0 when the peer's side is still open). CancelWrite and
// CancelRead reset a direction with an application code that the peer's calls report as a
// StreamErrorDetail. A unidirectional stream has one direction; calls of the other fail.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/transport/quic/config.h"
#include "core/transport/quic/congestion/congestion.h"

namespace torvane::transport::quic {

class Stream : public net::Conn {
 public:
  virtual uint64_t StreamID() const = 0;
  // Resets the sending side (RESET_STREAM with code); a blocked Write fails.
  virtual void CancelWrite(uint64_t code) = 0;
  // Stops the receiving side (STOP_SENDING with code); a blocked Read fails.
  virtual void CancelRead(uint64_t code) = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection {
 public:
  virtual ~Connection() = default;

  // A bidirectional stream; ErrTooManyOpenStreams at the peer's limit.
  virtual Result<StreamPtr> OpenStream() = 0;
  // Waits until the peer's limit allows one (or ctx ends).
  virtual Result<StreamPtr> OpenStreamSync(const ContextPtr& ctx) = 0;
  virtual Result<StreamPtr> OpenUniStream() = 0;
  virtual Result<StreamPtr> OpenUniStreamSync(const ContextPtr& ctx) = 0;
  // The next stream the peer opened.
  virtual Result<StreamPtr> AcceptStream(const ContextPtr& ctx) = 0;
  virtual Result<StreamPtr> AcceptUniStream(const ContextPtr& ctx) = 0;

  // An unreliable datagram (RFC 9221). A payload that does not fit one packet now fails with a
  // DatagramTooLargeDetail carrying the largest that fits; a full queue waits for room.
  virtual Error SendDatagram(std::span<const uint8_t> payload) = 0;
  virtual Result<Bytes> ReceiveDatagram(const ContextPtr& ctx) = 0;

  // Closes with an application error code and reason (CONNECTION_CLOSE of type 0x1d); every
  // call on the connection and its streams then fails with that error. Returns at once.
  virtual Error CloseWithError(uint64_t code, std::string_view reason) = 0;

  // Fires when the handshake completes (also when it fails: then Err tells why).
  virtual const std::shared_ptr<Signal>& HandshakeComplete() const = 0;
  // Done when the connection has ended; Err gives the reason.
  virtual ContextPtr Context() const = 0;
  // Why the connection ended (no error while it lives).
  virtual Error Err() const = 0;

  virtual ConnectionState State() const = 0;
  // Keying material exported from the TLS handshake (RFC 8446 section 7.5), once complete.
  virtual Result<Bytes> ExportKeyingMaterial(std::string_view label,
                                             std::optional<std::span<const uint8_t>> context,
                                             size_t length) const = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual net::Addr RemoteAddr() const = 0;
  virtual ConnectionStats Stats() const = 0;
  // The settings the connection was made with.
  virtual const Config& Settings() const = 0;

  // Installs a congestion controller under the connection's congestion lock: it gets the RTT
  // statistics and the current datagram size, and replaces the one before (the stack's own
  // NewReno at first).
  virtual void SetCongestionControl(std::unique_ptr<congestion::CongestionControl> cc) = 0;
  // Starts a key update of the 1-RTT keys (after the handshake is confirmed); false when one is
  // still in progress.
  virtual bool UpdateKeys() = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace torvane::transport::quic
