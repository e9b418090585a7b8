/*
 * Parses incoming CSTP frames and builds outgoing ones inside the payload's own buffer, keeping no
 * state between calls.
 */
#include "sslvpn/vpn/cstp.h"

#include <cstring>

namespace torvane::sslvpn::vpn {

FrameRead ReadFrame(auth::BufferedReader& r, proto::Payload& p) {
  FrameRead out;
  uint8_t h[kCstpHeader];
  if (Error e = r.ReadFull(h)) {
    out.err = e;
    return out;
  }
  // Big-endian length: bytes 0x05 and 0x78 give 1400.
  size_t len = (size_t{h[4]} << 8) | h[5];
  p.Type = h[6];
  out.bytes = kCstpHeader;
  if (len > kMaxPacket) {
    out.dropped = true;
    out.err = r.Discard(len);
    if (!out.err) out.bytes += len;
    p.Data.resize(0);
    return out;
  }
  p.Data.resize(len);
  if (Error e = r.ReadFull(p.Data)) {
    // A stream that ends between frames is reported as is; ending inside a payload means a cut-off
    // frame, hence the different error.
    out.err = Is(e, errors::EOF_) ? errors::UnexpectedEOF : e;
    return out;
  }
  out.bytes += len;
  return out;
}

void FramePayload(proto::Payload& p) {
  if (p.Type != kData) {
    p.Data.assign({'S', 'T', 'F', 1, 0, 0, p.Type, 0});
    return;
  }
  size_t len = p.Data.size();
  p.Data.resize(len + kCstpHeader);  // within the buffer's room for packets up to kMaxPacket
  // Source and destination overlap, so memcpy would not do here.
  std::memmove(p.Data.data() + kCstpHeader, p.Data.data(), len);
  const uint8_t h[kCstpHeader] = {
      'S', 'T', 'F', 1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0};
  std::memcpy(p.Data.data(), h, kCstpHeader);
}

}  // namespace torvane::sslvpn::vpn
