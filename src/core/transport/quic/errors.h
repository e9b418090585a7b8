#pragma once
// The errors of the QUIC stack. Sentinels compare by identity (`Is`); the closes and stream
// cancellations carry their code, reason and side as a detail record (`DetailOf`), so callers
// tell an application close with code 0 from a transport error without reading texts.
#include <cstdint>
#include <string>

#include "core/common/runtime/error.h"

namespace torvane::transport::quic {

// Transport error codes (RFC 9000 section 20.1); a TLS alert is kCryptoError + the alert.
enum TransportErrorCode : uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
  kCryptoError = 0x100,
};
// The code's name ("FLOW_CONTROL_ERROR", "CRYPTO_ERROR 0x12a").
std::string TransportErrorName(uint64_t code);

// The connection ended without traffic for its idle timeout.
extern const Error ErrIdleTimeout;  // "timeout: no recent network activity"
// The handshake did not complete within the handshake idle timeout.
extern const Error ErrHandshakeTimeout;  // "timeout: handshake did not complete in time"
// The peer answered with a stateless reset: it has no state for the connection.
extern const Error ErrStatelessReset;  // "received a stateless reset"
// The server refused the early data of a 0-RTT dial that sent some; the caller redials.
extern const Error ErrZeroRTTRejected;  // "0-RTT rejected"
// Accept on a listener that was closed.
extern const Error ErrServerClosed;  // "quic: server closed"
// The peer's Version Negotiation lists no version we speak.
extern const Error ErrNoCompatibleVersion;  // "no compatible QUIC version found"
// A stream operation after the stream was opened at its limit or the connection refused it.
extern const Error ErrTooManyOpenStreams;  // "too many open streams"
// Datagrams were not negotiated (either side).
extern const Error ErrDatagramsDisabled;  // "datagram support disabled"

// A CONNECTION_CLOSE of the application (frame type 0x1d), sent or received.
struct ApplicationErrorDetail : ErrorDetail {
  uint64_t code = 0;
  std::string reason;
  bool remote = false;
};
// A CONNECTION_CLOSE of the transport (0x1c), sent or received.
struct TransportErrorDetail : ErrorDetail {
  uint64_t code = 0;
  uint64_t frame_type = 0;
  std::string reason;
  bool remote = false;
};
// A stream reset or stop by either side (RESET_STREAM, STOP_SENDING).
struct StreamErrorDetail : ErrorDetail {
  uint64_t stream_id = 0;
  uint64_t code = 0;
  bool remote = false;
};
// SendDatagram with a payload that does not fit one packet now.
struct DatagramTooLargeDetail : ErrorDetail {
  size_t max_payload = 0;
};

Error ApplicationError(uint64_t code, std::string reason, bool remote);
Error TransportError(uint64_t code, std::string reason, bool remote, uint64_t frame_type = 0);
Error StreamError(uint64_t stream_id, uint64_t code, bool remote);
Error DatagramTooLarge(size_t max_payload);

// A failure after which a client opens a new connection and asks again: the connection was
// closed by the application with code 0 or by the transport with NO_ERROR, timed out idle, was
// reset statelessly, or its 0-RTT data was refused.
bool IsQUICRetryError(const Error& err);

}  // namespace torvane::transport::quic
