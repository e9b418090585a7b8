/*
 * Handles single IP packets for the tunnel, choosing IPv4 or IPv6 rules by the high four bits of
 * the first byte. Outgoing packets are checked and edited in place, incoming ones are checked
 * without being changed, and an oversized one is answered with a newly built ICMP packet. The
 * remaining functions strip the context ID from a datagram or write capsules. Nothing is kept
 * between calls, and the IP header offsets are used only after a length check.
 */
#include "core/transport/masque/packet.h"

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/component/tunstack/packet.h"
#include "core/transport/http3/datagram.h"

namespace torvane::transport::masque {

namespace {

// The fixed header sizes. IPv4 options are not counted, so a packet passing this check has at
// least the fields up to the destination address.
constexpr size_t kIPv4Header = 20;
constexpr size_t kIPv6Header = 40;
// What an ICMP error may carry: the minimum MTU of each family (RFC 1812, RFC 4443).
constexpr size_t kIPv4MinMTU = 576;
constexpr size_t kIPv6MinMTU = 1280;

// Network byte order, high byte first: 576 (0x0240) is stored as 02 40.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

// The checks come before the first write, so a refused packet keeps its bytes.
Error PrepareOutgoing(std::span<uint8_t> p) {
  if (p.empty()) return {};
  switch (const int version = p[0] >> 4) {
    case 4: {
      if (p.size() < kIPv4Header) return Error::New("connect-ip: IPv4 packet too short");
      // A TTL of 1 would reach 0 on this hop, and a TTL of 0 would wrap to 255 if it were lowered.
      if (p[8] <= 1) return Errorf("connect-ip: datagram TTL too small: %d", p[8]);
      --p[8];
      // The checksum over the whole header as its length field gives it, the field taken as
      // zero; a length past the packet is held to what is there.
      const size_t ihl = std::min<size_t>(static_cast<size_t>(p[0] & 0x0f) * 4, p.size());
      p[10] = p[11] = 0;
      Put16(&p[10], tunstack::Checksum(p.first(ihl)));
      return {};
    }
    case 6:
      if (p.size() < kIPv6Header) return Error::New("connect-ip: IPv6 packet too short");
      if (p[7] <= 1) return Errorf("connect-ip: datagram Hop Limit too small: %d", p[7]);
      // IPv6 has no header checksum, so nothing is recomputed after this change.
      --p[7];
      return {};
    default: return Errorf("connect-ip: unknown IP versions: %d", version);
  }
}

Error CheckIncoming(std::span<const uint8_t> p) {
  if (p.empty()) return Error::New("connect-ip: empty packet");
  switch (const int version = p[0] >> 4) {
    case 4:
      if (p.size() < kIPv4Header) return Error::New("connect-ip: malformed datagram: too short");
      return {};
    case 6:
      if (p.size() < kIPv6Header) return Error::New("connect-ip: malformed datagram: too short");
      return {};
    default: return Errorf("connect-ip: unknown IP versions: %d", version);
  }
}

std::vector<uint8_t> BuildTooBig(std::span<const uint8_t> p, size_t mtu) {
  std::vector<uint8_t> out;
  if (p.empty()) return out;
  if ((p[0] >> 4) == 4) {
    if (p.size() < kIPv4Header) return out;
    // Quotes at most 576 - 20 - 8 = 548 bytes, so the whole answer stays within 576.
    const size_t quoted = std::min(p.size(), kIPv4MinMTU - kIPv4Header - 8);
    out.assign(kIPv4Header + 8 + quoted, 0);
    uint8_t* ip = out.data();
    ip[0] = 0x45;
    Put16(ip + 2, static_cast<uint16_t>(out.size()));
    ip[8] = 64;
    ip[9] = 1;                               // ICMP
    std::copy_n(p.data() + 16, 4, ip + 12);  // from the packet's destination
    std::copy_n(p.data() + 12, 4, ip + 16);  // to its source
    uint8_t* icmp = ip + kIPv4Header;
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed
    // The field has 16 bits, so a larger mtu is written as 65535 instead of being cut to its low
    // bits.
    Put16(icmp + 6, static_cast<uint16_t>(std::min<size_t>(mtu, 0xffff)));
    std::copy_n(p.data(), quoted, icmp + 8);
    // Summed after the quoted bytes are in place; the checksum field is still zero from assign, as
    // the sum requires.
    Put16(icmp + 2, tunstack::Checksum(std::span<const uint8_t>(icmp, 8 + quoted)));
    Put16(ip + 10, tunstack::Checksum(std::span<const uint8_t>(ip, kIPv4Header)));
    return out;
  }
  if ((p[0] >> 4) == 6) {
    if (p.size() < kIPv6Header) return out;
    // Here the quote is at most 1280 - 40 - 8 = 1232 bytes.
    const size_t quoted = std::min(p.size(), kIPv6MinMTU - kIPv6Header - 8);
    const size_t icmp_len = 8 + quoted;
    out.assign(kIPv6Header + icmp_len, 0);
    uint8_t* ip = out.data();
    ip[0] = 0x60;
    Put16(ip + 4, static_cast<uint16_t>(icmp_len));
    ip[6] = 58;  // ICMPv6
    ip[7] = 64;
    std::copy_n(p.data() + 24, 16, ip + 8);  // from the packet's destination
    std::copy_n(p.data() + 8, 16, ip + 24);  // to its source
    uint8_t* icmp = ip + kIPv6Header;
    icmp[0] = 2;  // packet too big
    Put32(icmp + 4, static_cast<uint32_t>(std::min<size_t>(mtu, 0xffffffff)));
    std::copy_n(p.data(), quoted, icmp + 8);
    const net::IP src = net::IP::FromBytes(std::span<const uint8_t>(ip + 8, 16));
    const net::IP dst = net::IP::FromBytes(std::span<const uint8_t>(ip + 24, 16));
    // Unlike ICMP for IPv4, the ICMPv6 checksum also covers a pseudo header, built from the
    // answer's own addresses, the length and protocol 58.
    const uint32_t pseudo = tunstack::PseudoHeaderSum(src, dst, 58, icmp_len);
    Put16(icmp + 2, tunstack::Checksum(std::span<const uint8_t>(icmp, icmp_len), pseudo));
    return out;
  }
  return out;
}

std::optional<ByteView> PacketOfDatagram(ByteView payload) {
  quic::Reader r(payload);
  uint64_t context = 0;
  if (!r.Varint(context) || context != kContextIdPacket) return std::nullopt;
  return r.Rest();
}

void AppendDatagramCapsule(Bytes& out, ByteView packet) {
  http3::AppendCapsule(out, http3::kCapsuleDatagram, packet);
}

// The ranges take 1 + 4 + 4 + 1 = 10 bytes for IPv4 and 1 + 16 + 16 + 1 = 34 for IPv6, 44 in
// total.
Bytes FullRouteAdvertisement() {
  Bytes ranges;
  // IP version, start address, end address, IP protocol (0: any); IPv4 before IPv6.
  ranges.push_back(4);
  ranges.insert(ranges.end(), 4, 0x00);
  ranges.insert(ranges.end(), 4, 0xff);
  ranges.push_back(0);
  ranges.push_back(6);
  ranges.insert(ranges.end(), 16, 0x00);
  ranges.insert(ranges.end(), 16, 0xff);
  ranges.push_back(0);
  Bytes out;
  http3::AppendCapsule(out, kCapsuleRouteAdvertisement, ranges);
  return out;
}

}  // namespace torvane::transport::masque
