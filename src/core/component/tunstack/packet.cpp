/*
 * Turns raw IP bytes into a Packet, changes the addresses and ports of a parsed packet in place,
 * and builds UDP datagrams and echo replies. Parse picks the family from the first nibble; ParseV4
 * or ParseV6 then checks the IP header and, unless the packet is a fragment, ParseTransport fills
 * in the transport fields and the payload range. Rewrite, TransportChecksum and BuildEchoReply
 * index the buffer by those offsets without checking them again, so they need a Packet from a
 * successful Parse of the same bytes. Full checksums go through Sum and Fold, while Rewrite
 * corrects existing ones with Adjust.
 */
#include "core/component/tunstack/packet.h"

#include <cstring>

#include "core/common/encoding/format.h"

namespace torvane::tunstack {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// An odd last byte counts as the high half of a word: 12 34 56 adds 0x1234 + 0x5600. So when sums
// are chained, only the last span may have an odd length. A 64 KiB packet adds less than 2^31,
// which leaves the 32-bit sum room.
uint32_t Sum(std::span<const uint8_t> b, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += Get16(b.data() + i);
  if (i < b.size()) sum += static_cast<uint32_t>(b[i]) << 8;
  return sum;
}

// One pass can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t PseudoSum(const net::IP& src, const net::IP& dst, uint8_t proto, size_t len) {
  return PseudoHeaderSum(src, dst, proto, len);
}

// RFC 1624: the checksum at field after the 16-bit words old became new (same length, even).
void Adjust(uint8_t* field, std::span<const uint8_t> old_words,
            std::span<const uint8_t> new_words) {
  // The new checksum is ~(~old checksum + ~old word + new word). With field 0x1234 and a word
  // going from 1 to 3, the sum 0xedcb + 0xfffe + 3 folds to 0xedcd, and its complement is 0x1232.
  // The casts drop the high bits that ~ sets after promotion to int.
  uint32_t sum = static_cast<uint16_t>(~Get16(field));
  for (size_t i = 0; i + 1 < old_words.size(); i += 2) {
    sum += static_cast<uint16_t>(~Get16(old_words.data() + i));
    sum += Get16(new_words.data() + i);
  }
  Put16(field, static_cast<uint16_t>(~Fold(sum)));
}

// Returns false so that a caller can set the reason and give up in one statement; why may be null.
bool Fail(std::string_view* why, std::string_view reason) {
  if (why) *why = reason;
  return false;
}

// The transport header after the IP header (TCP, UDP, ICMP); false when it does not fit.
bool ParseTransport(std::span<const uint8_t> b, Packet& p, std::string_view* why) {
  const uint8_t* t = b.data() + p.TransportOffset;
  // Both callers have checked that TransportOffset <= Length <= b.size(), so this cannot wrap.
  size_t left = p.Length - p.TransportOffset;
  switch (p.Proto) {
    case kProtoTCP: {
      if (left < 20) return Fail(why, "short TCP header");
      // The high nibble counts 4-byte words, options included: 6 means a 24-byte header.
      size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
      if (doff < 20 || doff > left) return Fail(why, "bad TCP data offset");
      p.SrcPort = Get16(t), p.DstPort = Get16(t + 2);
      p.TCPFlags = t[13];
      p.PayloadOffset = p.TransportOffset + doff;
      p.PayloadLength = left - doff;
      return true;
    }
    case kProtoUDP: {
      if (left < kUDPHeaderLen) return Fail(why, "short UDP header");
      size_t ulen = Get16(t + 4);
      // IPv6 jumbograms (length 0) are not carried by an adapter of at most 64 KiB.
      if (ulen < kUDPHeaderLen || ulen > left) return Fail(why, "bad UDP length");
      p.SrcPort = Get16(t), p.DstPort = Get16(t + 2);
      p.PayloadOffset = p.TransportOffset + kUDPHeaderLen;
      // Sized by the UDP length, not by what is left of the IP packet: with ulen 20 and 30 bytes
      // left, the payload is 12 bytes.
      p.PayloadLength = ulen - kUDPHeaderLen;
      return true;
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      if (left < 8) return Fail(why, "short ICMP header");
      p.ICMPType = t[0], p.ICMPCode = t[1];
      p.PayloadOffset = p.TransportOffset + 8;
      p.PayloadLength = left - 8;
      return true;
    }
    default:
      p.PayloadOffset = p.TransportOffset;
      p.PayloadLength = left;
      return true;
  }
}

bool ParseV4(std::span<const uint8_t> b, Packet& p, std::string_view* why) {
  if (b.size() < kIPv4HeaderLen) return Fail(why, "short IPv4 header");
  size_t ihl = static_cast<size_t>(b[0] & 0x0f) * 4;
  size_t total = Get16(b.data() + 2);
  if (ihl < kIPv4HeaderLen || ihl > b.size()) return Fail(why, "bad IPv4 header length");
  // The upper bound allows padding after the packet; the lower one keeps Length - TransportOffset
  // from wrapping.
  if (total < ihl || total > b.size()) return Fail(why, "bad IPv4 total length");
  // Summed with its stored checksum, an intact header folds to 0xffff. This must follow the ihl
  // check, as first(ihl) needs that many bytes.
  if (Fold(Sum(b.first(ihl), 0)) != 0xffff) return Fail(why, "bad IPv4 header checksum");
  p.Version = 4;
  p.Length = total;
  p.Proto = b[9];
  p.TransportOffset = ihl;
  p.Src = net::IP::V4(std::span<const uint8_t, 4>(b.data() + 12, 4));
  p.Dst = net::IP::V4(std::span<const uint8_t, 4>(b.data() + 16, 4));
  uint16_t frag = Get16(b.data() + 6);
  // More-fragments bit or a nonzero offset: the first piece has only the bit, the last only the
  // offset. Don't-fragment (0x4000) does not count.
  p.Fragment = (frag & 0x2000) || (frag & 0x1fff);
  if (p.Fragment) return true;
  return ParseTransport(b, p, why);
}

bool ParseV6(std::span<const uint8_t> b, Packet& p, std::string_view* why) {
  if (b.size() < kIPv6HeaderLen) return Fail(why, "short IPv6 header");
  // Unlike the IPv4 total length, this field leaves out the 40-byte header.
  size_t total = kIPv6HeaderLen + Get16(b.data() + 4);
  if (total > b.size()) return Fail(why, "bad IPv6 payload length");
  p.Version = 6;
  p.Length = total;
  p.Src = net::IP::V6(std::span<const uint8_t, 16>(b.data() + 8, 16));
  p.Dst = net::IP::V6(std::span<const uint8_t, 16>(b.data() + 24, 16));
  uint8_t next = b[6];
  size_t off = kIPv6HeaderLen;
  // Hop-by-hop, routing and destination options are stepped over (a bounded chain); a
  // fragment header marks a fragment.
  for (int hops = 0; hops < 8; ++hops) {
    if (next == 44) {
      if (total - off < 8) return Fail(why, "short IPv6 fragment header");
      p.Proto = b[off];
      p.TransportOffset = off + 8;
      p.Fragment = true;
      return true;
    }
    if (next != 0 && next != 43 && next != 60) {
      p.Proto = next;
      p.TransportOffset = off;
      return ParseTransport(b, p, why);
    }
    // off never passes total, because each len is checked before it is added, so the subtraction
    // cannot wrap.
    if (total - off < 8) return Fail(why, "short IPv6 extension header");
    // The length byte counts 8-byte units after the first: 0 means 8 bytes, 2 means 24.
    size_t len = (static_cast<size_t>(b[off + 1]) + 1) * 8;
    if (len > total - off) return Fail(why, "bad IPv6 extension header length");
    next = b[off];
    off += len;
  }
  // The eighth round must already find the transport or a fragment header, so at most seven
  // headers can be stepped over.
  return Fail(why, "too many IPv6 extension headers");
}

}  // namespace

std::optional<Packet> Parse(std::span<const uint8_t> b, std::string_view* why) {
  Packet p;
  if (b.empty()) {
    Fail(why, "empty packet");
    return std::nullopt;
  }
  bool ok = false;
  switch (b[0] >> 4) {
    case 4: ok = ParseV4(b, p, why); break;
    case 6: ok = ParseV6(b, p, why); break;
    default: Fail(why, "unknown IP version");
  }
  if (!ok) return std::nullopt;
  return p;
}

uint32_t PseudoHeaderSum(const net::IP& src, const net::IP& dst, uint8_t proto, size_t len) {
  uint32_t sum = Sum(src.Bytes(), 0);
  sum = Sum(dst.Bytes(), sum);
  sum += proto;
  // The length enters as two 16-bit words: 0x12345 adds 1 + 0x2345.
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  return sum;
}

uint16_t Checksum(std::span<const uint8_t> b, uint32_t sum) {
  return static_cast<uint16_t>(~Fold(Sum(b, sum)));
}

uint16_t TransportChecksum(std::span<const uint8_t> b, const Packet& p) {
  // Ends at Length, so padding is not summed. The checksum field is summed as it stands: zero
  // there gives the value to store, a correct one gives 0.
  auto seg = b.subspan(p.TransportOffset, p.Length - p.TransportOffset);
  if (p.Proto == kProtoICMP) return Checksum(seg);
  return Checksum(seg, PseudoSum(p.Src, p.Dst, p.Proto, seg.size()));
}

void Rewrite(std::span<uint8_t> b, const Packet& p, const net::AddrPort& src,
             const net::AddrPort& dst) {
  size_t alen = p.Version == 4 ? 4 : 16;
  // The destination directly follows the source in both families, so one copy of 2 * alen bytes
  // covers the pair.
  size_t src_off = p.Version == 4 ? 12 : 8;
  uint8_t* t = b.data() + p.TransportOffset;
  uint8_t* cks = nullptr;
  if (p.Proto == kProtoTCP) cks = t + 16;
  if (p.Proto == kProtoUDP) cks = t + 6;
  // A UDP checksum of zero means "none" over IPv4: it stays so.
  if (p.Proto == kProtoUDP && p.Version == 4 && Get16(cks) == 0) cks = nullptr;

  uint8_t old_addrs[32], new_addrs[32];
  std::memcpy(old_addrs, b.data() + src_off, 2 * alen);
  std::memcpy(new_addrs, src.Addr().Bytes().data(), alen);
  std::memcpy(new_addrs + alen, dst.Addr().Bytes().data(), alen);
  uint8_t old_ports[4], new_ports[4];
  std::memcpy(old_ports, t, 4);
  Put16(new_ports, src.Port());
  Put16(new_ports + 2, dst.Port());

  if (cks) {
    // The transport checksum covers the addresses through the pseudo-header, so it changes with
    // them; protocol and length stay the same and need no adjustment.
    Adjust(cks, {old_addrs, 2 * alen}, {new_addrs, 2 * alen});
    Adjust(cks, {old_ports, 4}, {new_ports, 4});
    // A computed zero would read as "no checksum", so it is stored as 0xffff, its ones' complement
    // equal.
    if (p.Proto == kProtoUDP && Get16(cks) == 0) Put16(cks, 0xffff);
  }
  // The IPv4 header checksum covers the addresses but not the ports; IPv6 has no such checksum.
  if (p.Version == 4) Adjust(b.data() + 10, {old_addrs, 8}, {new_addrs, 8});
  std::memcpy(b.data() + src_off, new_addrs, 2 * alen);
  std::memcpy(t, new_ports, 4);
}

std::optional<std::vector<uint8_t>> BuildUDP(const net::AddrPort& src, const net::AddrPort& dst,
                                             std::span<const uint8_t> payload) {
  bool v4 = src.Addr().Is4();
  size_t ip_len = v4 ? kIPv4HeaderLen : kIPv6HeaderLen;
  size_t udp_len = kUDPHeaderLen + payload.size();
  // The IPv4 length field includes the IP header, so the largest payload is 65507 bytes; over IPv6
  // it is 65527.
  if (udp_len > 0xffff || (v4 && ip_len + udp_len > 0xffff)) return std::nullopt;
  // Zero-filled, which both checksums below rely on: their fields must be zero while they are
  // computed.
  std::vector<uint8_t> out(ip_len + udp_len);
  uint8_t* b = out.data();
  if (v4) {
    b[0] = 0x45;
    Put16(b + 2, static_cast<uint16_t>(out.size()));
    b[6] = 0x40;  // don't fragment
    b[8] = 64;
    b[9] = kProtoUDP;
    std::memcpy(b + 12, src.Addr().Bytes().data(), 4);
    std::memcpy(b + 16, dst.Addr().Bytes().data(), 4);
    Put16(b + 10, Checksum({b, kIPv4HeaderLen}));
  } else {
    b[0] = 0x60;
    Put16(b + 4, static_cast<uint16_t>(udp_len));
    b[6] = kProtoUDP;
    b[7] = 64;
    std::memcpy(b + 8, src.Addr().Bytes().data(), 16);
    std::memcpy(b + 24, dst.Addr().Bytes().data(), 16);
  }
  uint8_t* u = b + ip_len;
  Put16(u, src.Port());
  Put16(u + 2, dst.Port());
  Put16(u + 4, static_cast<uint16_t>(udp_len));
  if (!payload.empty()) std::memcpy(u + kUDPHeaderLen, payload.data(), payload.size());
  uint16_t c = Checksum({u, udp_len}, PseudoSum(src.Addr(), dst.Addr(), kProtoUDP, udp_len));
  Put16(u + 6, c == 0 ? 0xffff : c);
  return out;
}

Result<std::vector<uint8_t>> BuildReplyUDP(const net::Addr& to, const net::AddrPort& client,
                                           std::span<const uint8_t> payload) {
  net::AddrPort from = to.AddrPort();
  if (!from.IsValid()) return Errorf("write to %s: not an IP address", to.String());
  // Unmapped first, so that a mapped and a plain IPv4 address take the same path; the next line
  // maps it again for an IPv6 client.
  net::IP ip = from.Addr().Unmap();
  if (client.Addr().Is6() && ip.Is4()) ip = net::IP::V6(ip.As16());
  if (client.Addr().Is4() && !ip.Is4()) return Errorf("write to %s: family mismatch", to.String());
  auto pkt = BuildUDP({ip, from.Port()}, client, payload);
  if (!pkt) return Errorf("write to %s: datagram too large", to.String());
  return std::move(*pkt);
}

std::vector<uint8_t> BuildEchoReply(std::span<const uint8_t> b, const Packet& p) {
  // Copies only the packet's own length, leaving out padding behind it. Whether p is an echo
  // request is for the caller to check.
  std::vector<uint8_t> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(p.Length));
  uint8_t* o = out.data();
  size_t alen = p.Version == 4 ? 4 : 16;
  size_t src_off = p.Version == 4 ? 12 : 8;
  std::memcpy(o + src_off, p.Dst.Bytes().data(), alen);
  std::memcpy(o + src_off + alen, p.Src.Bytes().data(), alen);
  if (p.Version == 4) {
    o[8] = 64;
    Put16(o + 10, 0);
    Put16(o + 10, Checksum({o, p.TransportOffset}));
  } else {
    o[7] = 64;
  }
  uint8_t* t = o + p.TransportOffset;
  t[0] = p.Version == 4 ? 0 : 129;
  Put16(t + 2, 0);
  Packet q = p;
  std::swap(q.Src, q.Dst);
  Put16(t + 2, TransportChecksum(out, q));
  return out;
}

}  // namespace torvane::tunstack
