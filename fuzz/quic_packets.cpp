// What the QUIC stack reads from a datagram before any connection state: the packet headers of
// every coalesced packet, header protection and the AEAD of Initial packets (the keys follow
// from the packet's own destination connection ID, as a server derives them), the frames of a
// payload, and transport parameters as either side would decode them. The input's first byte
// picks the path: 0 the datagram walk, 1 the frames of the rest, 2 and 3 transport parameters
// from a client and a server. In the datagram walk an Initial is also sealed here first from
// the bytes after its header, so the frame walk behind a successful open is reached too.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/transport/quic/frames.h"
#include "core/transport/quic/packet.h"
#include "core/transport/quic/protection.h"
#include "core/transport/quic/transport_params.h"
#include "core/transport/quic/wire.h"

using namespace torvane;
using namespace torvane::transport::quic;

namespace {

void WalkFrames(ByteView payload) {
  Reader r(payload);
  Frame f;
  while (r.Left() > 0 && ParseFrame(r, f)) {
  }
}

// Opens the Initial at p (as received) with the client keys of its destination connection ID.
void OpenInitial(std::vector<uint8_t>& p, const Header& h) {
  const InitialSecrets s = DeriveInitialSecrets(h.version, h.dcid);
  auto keys = PacketKeys::FromSecret(InitialSuite(), s.client);
  if (!keys) return;
  uint64_t pn = 0;
  size_t pn_len = 0;
  if (!RemoveHeaderProtection(p.data(), h.packet_len, h.pn_offset, *keys, 0, pn, pn_len)) return;
  const size_t head = h.pn_offset + pn_len;
  if (head + kAeadTagLen > h.packet_len) return;
  if (keys->Open(pn, ByteView(p.data(), head), p.data() + head, h.packet_len - head))
    WalkFrames(ByteView(p.data() + head, h.packet_len - head - kAeadTagLen));
}

// Seals the bytes after the header as the packet's payload and opens the result again.
void SealAndOpen(const std::vector<uint8_t>& in, const Header& h) {
  if (h.pn_offset + 4 > in.size()) return;
  const InitialSecrets s = DeriveInitialSecrets(h.version, h.dcid);
  auto keys = PacketKeys::FromSecret(InitialSuite(), s.client);
  if (!keys) return;
  std::vector<uint8_t> p(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(h.pn_offset));
  p[0] = static_cast<uint8_t>((p[0] & 0xFC) | 3);  // a 4-byte packet number
  const uint8_t pn_bytes[4] = {0, 0, 0, 1};
  p.insert(p.end(), pn_bytes, pn_bytes + 4);
  const size_t head = p.size();
  p.insert(p.end(), in.begin() + static_cast<std::ptrdiff_t>(h.pn_offset + 4), in.end());
  p.resize(p.size() + kAeadTagLen);
  keys->Seal(1, ByteView(p.data(), head), p.data() + head, p.size() - head - kAeadTagLen);
  if (keys->Open(1, ByteView(p.data(), head), p.data() + head, p.size() - head))
    WalkFrames(ByteView(p.data() + head, p.size() - head - kAeadTagLen));
}

void WalkDatagram(ByteView d) {
  while (!d.empty()) {
    Header h;
    if (!ParseHeader(d, 8, h) || h.packet_len == 0 || h.packet_len > d.size()) return;
    if (h.type == PacketType::Initial && h.version == kVersion1) {
      std::vector<uint8_t> p(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(h.packet_len));
      OpenInitial(p, h);
      SealAndOpen(
          std::vector<uint8_t>(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(h.packet_len)),
          h);
    }
    if (h.type == PacketType::OneRTT) return;  // a short header runs to the datagram's end
    d = d.subspan(h.packet_len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: WalkDatagram(in); break;
    case 1: WalkFrames(in); break;
    case 2: (void)TransportParameters::Decode(in, false); break;
    default: (void)TransportParameters::Decode(in, true); break;
  }
  return 0;
}
