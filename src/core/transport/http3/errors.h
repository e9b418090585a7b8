#pragma once
// The error codes of HTTP/3 (RFC 9114 section 8.1), QPACK (RFC 9204 section 6) and HTTP
// datagrams (RFC 9297). The codecs report a violation as the application close (or stream
// reset) the connection should send: an `Error` with the stack's ApplicationErrorDetail.
#include <cstdint>
#include <string>

#include "core/common/runtime/error.h"

namespace torvane::transport::http3 {

enum ErrorCode : uint64_t {
  kH3NoError = 0x100,
  kH3GeneralProtocolError = 0x101,
  kH3InternalError = 0x102,
  kH3StreamCreationError = 0x103,
  kH3ClosedCriticalStream = 0x104,
  kH3FrameUnexpected = 0x105,
  kH3FrameError = 0x106,
  kH3ExcessiveLoad = 0x107,
  kH3IdError = 0x108,
  kH3SettingsError = 0x109,
  kH3MissingSettings = 0x10a,
  kH3RequestRejected = 0x10b,
  kH3RequestCancelled = 0x10c,
  kH3RequestIncomplete = 0x10d,
  kH3MessageError = 0x10e,
  kH3ConnectError = 0x10f,
  kH3VersionFallback = 0x110,
  kQpackDecompressionFailed = 0x200,
  kQpackEncoderStreamError = 0x201,
  kQpackDecoderStreamError = 0x202,
  kH3DatagramError = 0x33,
};

// The code's name ("H3_FRAME_UNEXPECTED"), or its number in hexadecimal.
std::string ErrorCodeName(uint64_t code);

// A violation found locally: the close or reset to send, with `reason` as its text.
Error H3Error(uint64_t code, std::string reason);
// The HTTP/3 code an error carries (its application close or stream reset), or 0.
uint64_t H3ErrorCode(const Error& err);

}  // namespace torvane::transport::http3
