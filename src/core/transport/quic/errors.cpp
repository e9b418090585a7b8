/*
 * Builds the stack's error values in two forms. Conditions that carry no data are shared
 * sentinels, which Is matches by identity. Closes, stream cancellations and oversized datagrams
 * get a fresh Error that pairs a readable text with a detail record, so callers branch on the
 * record's fields. IsQUICRetryError looks at both forms to tell whether a client may connect
 * again.
 */
#include "core/transport/quic/errors.h"

#include <memory>

#include "core/common/encoding/format.h"

namespace torvane::transport::quic {

const Error ErrIdleTimeout = Error::Sentinel("timeout: no recent network activity", true);
const Error ErrHandshakeTimeout =
    Error::Sentinel("timeout: handshake did not complete in time", true);
const Error ErrStatelessReset = Error::Sentinel("received a stateless reset");
const Error ErrZeroRTTRejected = Error::Sentinel("0-RTT rejected");
const Error ErrServerClosed = Error::Sentinel("quic: server closed");
const Error ErrNoCompatibleVersion = Error::Sentinel("no compatible QUIC version found");
const Error ErrTooManyOpenStreams = Error::Sentinel("too many open streams");
const Error ErrDatagramsDisabled = Error::Sentinel("datagram support disabled");

std::string TransportErrorName(uint64_t code) {
  static const char* const kNames[] = {"NO_ERROR",
                                       "INTERNAL_ERROR",
                                       "CONNECTION_REFUSED",
                                       "FLOW_CONTROL_ERROR",
                                       "STREAM_LIMIT_ERROR",
                                       "STREAM_STATE_ERROR",
                                       "FINAL_SIZE_ERROR",
                                       "FRAME_ENCODING_ERROR",
                                       "TRANSPORT_PARAMETER_ERROR",
                                       "CONNECTION_ID_LIMIT_ERROR",
                                       "PROTOCOL_VIOLATION",
                                       "INVALID_TOKEN",
                                       "APPLICATION_ERROR",
                                       "CRYPTO_BUFFER_EXCEEDED",
                                       "KEY_UPDATE_ERROR",
                                       "AEAD_LIMIT_REACHED",
                                       "NO_VIABLE_PATH"};
  // The code is the index, so the table must keep the order of TransportErrorCode without gaps:
  // 0x3 gives FLOW_CONTROL_ERROR and 0x10, the last entry, NO_VIABLE_PATH.
  if (code < std::size(kNames)) return kNames[code];
  // The TLS alert fills the low byte, so the range is 0x100 to 0x1ff. The text shows the whole
  // code: alert 40 reads CRYPTO_ERROR 0x128.
  if (code >= kCryptoError && code < kCryptoError + 0x100) return Format("CRYPTO_ERROR 0x%x", code);
  return Format("unknown error code 0x%x", code);
}

Error ApplicationError(uint64_t code, std::string reason, bool remote) {
  auto d = std::make_shared<ApplicationErrorDetail>();
  d->code = code;
  // Copied rather than moved, because the text below still needs the reason.
  d->reason = reason;
  d->remote = remote;
  std::string text = Format("application error 0x%x (%s)", code, remote ? "remote" : "local");
  // An empty reason leaves no dangling colon; code 0 from the peer with reason "bye" reads
  // "application error 0x0 (remote): bye".
  if (!reason.empty()) text += ": " + reason;
  return Error::WithDetail(std::move(text), std::move(d));
}

// The frame type goes only into the detail, not into the text, so a caller that wants it has to
// use DetailOf.
Error TransportError(uint64_t code, std::string reason, bool remote, uint64_t frame_type) {
  auto d = std::make_shared<TransportErrorDetail>();
  d->code = code;
  d->frame_type = frame_type;
  d->reason = reason;
  d->remote = remote;
  std::string text = TransportErrorName(code) + (remote ? " (remote)" : " (local)");
  if (!reason.empty()) text += ": " + reason;
  return Error::WithDetail(std::move(text), std::move(d));
}

Error StreamError(uint64_t stream_id, uint64_t code, bool remote) {
  auto d = std::make_shared<StreamErrorDetail>();
  d->stream_id = stream_id;
  d->code = code;
  d->remote = remote;
  return Error::WithDetail(Format("stream %d canceled by %s with error code %d", stream_id,
                                  remote ? "remote" : "local", code),
                           std::move(d));
}

Error DatagramTooLarge(size_t max_payload) {
  auto d = std::make_shared<DatagramTooLargeDetail>();
  d->max_payload = max_payload;
  return Error::WithDetail(Format("DATAGRAM frame too large (at most %d bytes)", max_payload),
                           std::move(d));
}

// No error gives false, and so does a handshake timeout. For closes the side does not matter: a
// local close with code 0 counts like a remote one. A canceled stream with code 0 does not count,
// since its detail is of another type.
bool IsQUICRetryError(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrIdleTimeout) || Is(err, ErrStatelessReset) || Is(err, ErrZeroRTTRejected))
    return true;
  if (const auto* d = DetailOf<ApplicationErrorDetail>(err)) return d->code == 0;
  if (const auto* d = DetailOf<TransportErrorDetail>(err)) return d->code == kNoError;
  return false;
}

}  // namespace torvane::transport::quic
