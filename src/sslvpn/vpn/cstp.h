#pragma once
// CSTP framing on the TLS connection: "STF", version 1, the payload length (big-endian), the
// packet type and a reserved byte, then the payload. The receiver does not check the magic,
// version or reserved bytes.
#include <cstdint>

#include "sslvpn/auth/reader.h"
#include "sslvpn/proto/payload.h"

namespace torvane::sslvpn::vpn {

inline constexpr size_t kCstpHeader = 8;
// What a pooled buffer holds after the header: the largest frame payload and adapter MTU.
inline constexpr size_t kMaxPacket = proto::kPayloadSize - kCstpHeader;

enum PacketType : uint8_t {
  kData = 0,
  kDpdReq = 3,
  kDpdResp = 4,
  kDisconnect = 5,
  kKeepalive = 7,
};

struct FrameRead {
  size_t bytes = 0;      // bytes taken from the stream, header included
  bool dropped = false;  // the payload did not fit a buffer: drained from the stream, not kept
  Error err;
};

// Reads one frame into p: Type is the packet type and Data the payload. A payload longer than
// kMaxPacket is read past and dropped, so the stream stays in step.
FrameRead ReadFrame(auth::BufferedReader& r, proto::Payload& p);

// Turns p into the frame to write, in place: a control payload (Type not 0) becomes the 8-byte
// header alone, a data payload gets the header in front of its packet.
void FramePayload(proto::Payload& p);

}  // namespace torvane::sslvpn::vpn
