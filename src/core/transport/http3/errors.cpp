/*
 * Puts HTTP/3 and QPACK error codes into the stack's Error type, reads them back out, and names
 * them for display. A code wrapped by H3Error is found again by H3ErrorCode, which is how callers
 * tell one failure from another.
 */
#include "core/transport/http3/errors.h"

#include "core/common/encoding/format.h"
#include "core/transport/quic/errors.h"

namespace torvane::transport::http3 {

std::string ErrorCodeName(uint64_t code) {
  switch (code) {
    case kH3NoError: return "H3_NO_ERROR";
    case kH3GeneralProtocolError: return "H3_GENERAL_PROTOCOL_ERROR";
    case kH3InternalError: return "H3_INTERNAL_ERROR";
    case kH3StreamCreationError: return "H3_STREAM_CREATION_ERROR";
    case kH3ClosedCriticalStream: return "H3_CLOSED_CRITICAL_STREAM";
    case kH3FrameUnexpected: return "H3_FRAME_UNEXPECTED";
    case kH3FrameError: return "H3_FRAME_ERROR";
    case kH3ExcessiveLoad: return "H3_EXCESSIVE_LOAD";
    case kH3IdError: return "H3_ID_ERROR";
    case kH3SettingsError: return "H3_SETTINGS_ERROR";
    case kH3MissingSettings: return "H3_MISSING_SETTINGS";
    case kH3RequestRejected: return "H3_REQUEST_REJECTED";
    case kH3RequestCancelled: return "H3_REQUEST_CANCELLED";
    case kH3RequestIncomplete: return "H3_REQUEST_INCOMPLETE";
    case kH3MessageError: return "H3_MESSAGE_ERROR";
    case kH3ConnectError: return "H3_CONNECT_ERROR";
    case kH3VersionFallback: return "H3_VERSION_FALLBACK";
    case kQpackDecompressionFailed: return "QPACK_DECOMPRESSION_FAILED";
    case kQpackEncoderStreamError: return "QPACK_ENCODER_STREAM_ERROR";
    case kQpackDecoderStreamError: return "QPACK_DECODER_STREAM_ERROR";
    case kH3DatagramError: return "H3_DATAGRAM_ERROR";
    // A code outside the enum still gives readable text: 0x21 becomes "0x21".
    default: return Format("%#x", code);
  }
}

Error H3Error(uint64_t code, std::string reason) {
  return quic::ApplicationError(code, std::move(reason), false);
}

uint64_t H3ErrorCode(const Error& err) {
  // The code may sit in either of two details, so both are tried, the application close first. An
  // error with neither detail gives 0, which cannot be mistaken for a listed code because the
  // smallest of those is 0x33.
  if (const auto* d = DetailOf<quic::ApplicationErrorDetail>(err)) return d->code;
  if (const auto* d = DetailOf<quic::StreamErrorDetail>(err)) return d->code;
  return 0;
}

}  // namespace torvane::transport::http3
