/*
 * Tests the offload code on packets built in memory, with no adapter involved. MakeSuper builds a
 * super-packet and its matching virtio header; the tests parse it, pass the pair through
 * CheckVirtioHeader, and then split it, complete its checksum or rewrite its addresses. Results
 * are judged by parsing them again and by TransportChecksum, which gives 0 over a packet whose
 * stored checksum is right. The last test changes one header at a time and expects the exact
 * reason for each refusal.
 */
#include "core/component/tunstack/gso.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace torvane::tunstack {
namespace {

// Dereferences the parse result unchecked, so it is only for literals known to be valid addresses.
net::IP IP(const char* s) { return *net::IP::Parse(s); }
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// What the kernel hands over with offload: one IP packet of the whole payload (IPv4 options or
// an IPv6 hop-by-hop header, TCP options when asked), its transport checksum partial (the
// pseudo-header sum of the whole length), and the virtio header describing it.
struct Super {
  // The packet alone, starting at the IP header; the virtio header is kept beside it rather than
  // in front.
  std::vector<uint8_t> b;
  VirtioHeader h;
};
// ip_opts and tcp_opts are byte counts. They must be multiples of 4 for IPv4 and TCP, and of 8 for
// IPv6, because the header length fields count in those units. The buffer starts zeroed, so fields
// not written below are 0.
Super MakeSuper(bool v6, bool udp, size_t ip_opts, size_t tcp_opts, size_t payload, uint16_t mss,
                uint8_t flags) {
  net::IP src = v6 ? IP("fdfe::1") : IP("198.18.0.1"), dst = v6 ? IP("fdfe::2") : IP("198.18.0.2");
  size_t ip = v6 ? kIPv6HeaderLen + ip_opts : kIPv4HeaderLen + ip_opts;
  size_t th = udp ? kUDPHeaderLen : 20 + tcp_opts;
  std::vector<uint8_t> b(ip + th + payload);
  uint8_t proto = udp ? kProtoUDP : kProtoTCP;
  if (!v6) {
    // Version 4 and the header length in 32-bit words: with 8 bytes of options ip is 28, giving
    // 0x47.
    b[0] = static_cast<uint8_t>(0x40 | (ip / 4));
    Put16(&b[2], static_cast<uint16_t>(b.size()));
    Put16(&b[4], 0xfff0);  // the identifiers wrap
    b[6] = 0x40;
    b[8] = 64, b[9] = proto;
    std::memcpy(&b[12], src.Bytes().data(), 4);
    std::memcpy(&b[16], dst.Bytes().data(), 4);
    for (size_t i = 0; i < ip_opts; ++i) b[kIPv4HeaderLen + i] = 1;  // NOP options
    // Summed after the addresses and options are in place, while the checksum field is still 0.
    Put16(&b[10], Checksum({b.data(), ip}));
  } else {
    b[0] = 0x60;
    Put16(&b[4], static_cast<uint16_t>(b.size() - kIPv6HeaderLen));
    b[6] = ip_opts ? 0 : proto;  // hop-by-hop first when there are options
    b[7] = 64;
    std::memcpy(&b[8], src.Bytes().data(), 16);
    std::memcpy(&b[24], dst.Bytes().data(), 16);
    if (ip_opts) {
      b[kIPv6HeaderLen] = proto;
      // The length counts 8-byte units beyond the first, so 8 bytes of options give 0. PadN then
      // fills what is left after the two header bytes and its own two: 4 bytes.
      b[kIPv6HeaderLen + 1] = static_cast<uint8_t>(ip_opts / 8 - 1);
      b[kIPv6HeaderLen + 2] = 1, b[kIPv6HeaderLen + 3] = static_cast<uint8_t>(ip_opts - 4);  // PadN
    }
  }
  uint8_t* t = &b[ip];
  Put16(t, 40000), Put16(t + 2, 80);
  size_t field = udp ? 6 : 16;
  if (udp) {
    Put16(t + 4, static_cast<uint16_t>(th + payload));
  } else {
    // The start is 0xffffff00, 256 below the wrap: after a first segment of 1448 bytes the next
    // sequence number is 1192.
    Put16(t + 4, 0xffff), Put16(t + 6, 0xff00);  // the sequence numbers wrap too
    // The data offset sits in the high four bits, in 32-bit words: a 32-byte header gives 0x80.
    t[12] = static_cast<uint8_t>((th / 4) << 4);
    t[13] = flags;
    Put16(t + 14, 65535);
    for (size_t i = 0; i < tcp_opts; ++i) t[20 + i] = 1;
  }
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so a slice taken from the
  // wrong offset shows up in the comparison.
  for (size_t i = 0; i < payload; ++i) b[ip + th + i] = static_cast<uint8_t>(i * 7 + i / 251);
  // Stored folded but not complemented, and over the length of the whole super-packet, so it is no
  // valid checksum for any shorter segment.
  Put16(t + field, Fold(PseudoHeaderSum(src, dst, proto, th + payload)));
  Super s{std::move(b), {}};
  s.h.Flags = kVirtioNeedsCsum;
  s.h.GSOType = udp ? kGSOUDPL4 : (v6 ? kGSOTCPv6 : kGSOTCPv4);
  s.h.HdrLen = static_cast<uint16_t>(ip + th);
  s.h.GSOSize = mss;
  s.h.CsumStart = static_cast<uint16_t>(ip);
  s.h.CsumOffset = static_cast<uint16_t>(field);
  return s;
}

// Splits each case and checks every segment against the super-packet's headers, then the joined
// payloads against the original. The expected counts are payload over mss, rounded up: 9001 bytes
// at 1000 give ten segments, the last of one byte. The 64 KiB case takes off 52 bytes of headers
// to land on 65535, the largest IPv4 total length.
TEST(TunGSO, SplitsSuperPacketsIntoValidSegments) {
  const uint8_t kPsh = 0x08, kCwr = 0x80;
  struct Case {
    const char* name;
    bool v6, udp;
    size_t ip_opts, tcp_opts, payload;
    uint16_t mss;
    uint8_t flags;
    size_t segments;
  } cases[] = {
      {"v4 plain, last segment short", false, false, 0, 0, 10000, 1448, kTCPAck | kPsh, 7},
      {"v4 options both layers, even split", false, false, 8, 12, 4 * 1436, 1436,
       kTCPAck | kPsh | kTCPFin | kCwr, 4},
      {"v4 64 KiB", false, false, 0, 12, 65535 - 52, 8948, kTCPAck, 8},
      {"v6 plain", true, false, 0, 0, 3000, 1440, kTCPAck | kTCPFin, 3},
      {"v6 hop-by-hop and TCP options", true, false, 8, 12, 9001, 1000, kTCPAck | kPsh, 10},
      {"one segment only", false, false, 0, 0, 500, 1448, kTCPAck | kPsh | kTCPFin, 1},
      {"v4 UDP", false, true, 0, 0, 3500, 1200, 0, 3},
      {"v6 UDP, even", true, true, 0, 0, 2400, 1200, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Super s = MakeSuper(c.v6, c.udp, c.ip_opts, c.tcp_opts, c.payload, c.mss, c.flags);
    auto p = Parse(s.b);
    ASSERT_TRUE(p);
    std::string_view why;
    ASSERT_TRUE(CheckVirtioHeader(s.h, *p, &why)) << why;
    const uint8_t* t0 = s.b.data() + p->TransportOffset;
    std::vector<uint8_t> joined, scratch;
    size_t n = 0;
    SplitSegments(s.b, *p, s.h, scratch, [&](std::span<uint8_t> seg) {
      SCOPED_TRACE("segment " + std::to_string(n));
      auto q = Parse(seg);  // IPv4 header checksum checked here
      // A failed assertion leaves only this callback, not the test; n is then not advanced, so the
      // segment count below fails as well.
      ASSERT_TRUE(q);
      EXPECT_EQ(q->Length, seg.size());
      EXPECT_EQ(q->Source(), p->Source());
      EXPECT_EQ(q->Destination(), p->Destination());
      EXPECT_EQ(TransportChecksum(seg, *q), 0) << "full checksum";
      EXPECT_LE(q->PayloadLength, c.mss);
      // joined holds the payload of the earlier segments, so its size is this segment's offset; it
      // grows only after the checks.
      bool last = joined.size() + q->PayloadLength == c.payload;
      if (!last) EXPECT_EQ(q->PayloadLength, c.mss);
      const uint8_t* t = seg.data() + q->TransportOffset;
      // Bytes 4 and 5 are the payload length in IPv6 but the identifier in IPv4.
      if (c.v6)
        EXPECT_EQ(Get16(seg.data() + 4), seg.size() - kIPv6HeaderLen);
      else
        EXPECT_EQ(Get16(seg.data() + 4), static_cast<uint16_t>(0xfff0 + n)) << "IP id";
      if (c.udp) {
        EXPECT_EQ(Get16(t + 4), kUDPHeaderLen + q->PayloadLength);
      } else {
        EXPECT_EQ(Get32(t + 4), static_cast<uint32_t>(Get32(t0 + 4) + joined.size())) << "sequence";
        // With ACK, PSH, FIN and CWR set over four segments, the first should keep ACK and CWR,
        // the middle two ACK alone, and the last ACK, PSH and FIN.
        uint8_t want = c.flags;
        if (!last) want &= static_cast<uint8_t>(~(kTCPFin | kPsh));
        if (n > 0) want &= static_cast<uint8_t>(~kCwr);
        EXPECT_EQ(q->TCPFlags, want);
        // Everything else of the headers is the super-packet's (options included).
        const uint8_t* end = seg.data() + q->PayloadOffset;
        const uint8_t* end0 = s.b.data() + p->PayloadOffset;
        EXPECT_EQ(t[12], t0[12]);
        EXPECT_EQ(std::vector<uint8_t>(t + 20, end), std::vector<uint8_t>(t0 + 20, end0));
      }
      joined.insert(joined.end(), seg.begin() + static_cast<long>(q->PayloadOffset), seg.end());
      ++n;
    });
    EXPECT_EQ(n, c.segments);
    // Catches payload lost, repeated or out of order, which the checks on single segments would
    // not.
    EXPECT_EQ(joined,
              std::vector<uint8_t>(s.b.begin() + static_cast<long>(p->PayloadOffset), s.b.end()));
  }
}

// Covers a packet that is not segmented but still carries a partial checksum, for both families
// and both transports. The payload of 777 bytes is odd, so the sum also has to deal with a last
// single byte.
TEST(TunGSO, PartialChecksumsCompletedAndKeptAcrossARewrite) {
  for (bool v6 : {false, true})
    for (bool udp : {false, true}) {
      SCOPED_TRACE(std::string(v6 ? "v6" : "v4") + (udp ? " udp" : " tcp"));
      Super s = MakeSuper(v6, udp, 0, 0, 777, 1448, kTCPAck);
      // MakeSuper describes a super-packet; clearing the kind leaves only the request to finish
      // the checksum.
      s.h.GSOType = kGSONone;
      auto p = Parse(s.b);
      ASSERT_TRUE(p);
      ASSERT_TRUE(CheckVirtioHeader(s.h, *p));
      // Completed where it stands.
      std::vector<uint8_t> done = s.b;
      CompleteChecksum(done, *p, s.h);
      EXPECT_EQ(TransportChecksum(done, *p), 0);
      // Rewritten and kept partial: the kernel's completion gives a valid checksum for the new
      // addresses and ports.
      net::AddrPort src(v6 ? IP("fdfe::5") : IP("198.18.0.5"), 10001),
          dst(v6 ? IP("fdfe::6") : IP("198.18.0.6"), 4321);
      std::vector<uint8_t> moved = s.b;
      Rewrite(moved, *p, src, dst);
      // Parsed again because RefreshPartialChecksum needs the new addresses from the Packet.
      auto q = Parse(moved);
      ASSERT_TRUE(q);
      RefreshPartialChecksum(moved, *q);
      // The old virtio header still fits, since a change of addresses and ports moves no offset.
      // The new ports lie inside the summed range, so only the addresses had to go into the stored
      // sum.
      CompleteChecksum(moved, *q, s.h);
      EXPECT_EQ(TransportChecksum(moved, *q), 0);
      EXPECT_EQ(q->Source(), src);
    }
}

// Each case differs from an accepted header in one respect, so the reason compared is that of the
// check it aims at.
TEST(TunGSO, MalformedHeadersAreRefused) {
  Super s4 = MakeSuper(false, false, 0, 0, 3000, 1448, kTCPAck);
  Super s6 = MakeSuper(true, false, 0, 0, 3000, 1448, kTCPAck);
  Super u4 = MakeSuper(false, true, 0, 0, 3000, 1200, 0);
  auto p4 = *Parse(s4.b), p6 = *Parse(s6.b), pu = *Parse(u4.b);
  // Takes the header by value, so a case never alters the one it starts from or the cases after
  // it.
  auto edit = [](VirtioHeader h, auto f) {
    f(h);
    return h;
  };
  // The s4 packet is 3040 bytes long: 20 of IP, 20 of TCP and 3000 of payload. A CsumStart of 3039
  // is therefore inside it while the field at 3055 is not, and 65535 is already outside. A
  // CsumOffset of 6 stays inside the packet but is not where TCP keeps its checksum.
  struct Case {
    const char* name;
    VirtioHeader h;
    const Packet* p;
    const char* why;  // nullptr: accepted
  } cases[] = {
      {"as made", s4.h, &p4, nullptr},
      {"with ECN", edit(s4.h, [](auto& h) { h.GSOType |= kGSOECN; }), &p4, nullptr},
      {"plain, no flags", VirtioHeader{}, &p4, nullptr},
      {"unknown kind", edit(s4.h, [](auto& h) { h.GSOType = 2; }), &p4,
       "unknown virtio segmentation kind"},
      {"UDP fragmentation offload", edit(u4.h, [](auto& h) { h.GSOType = 3; }), &pu,
       "unknown virtio segmentation kind"},
      {"IPv4 kind on IPv6", edit(s6.h, [](auto& h) { h.GSOType = kGSOTCPv4; }), &p6,
       "virtio segmentation kind does not match the packet"},
      {"TCP kind on UDP", edit(u4.h, [](auto& h) { h.GSOType = kGSOTCPv4; }), &pu,
       "virtio segmentation kind does not match the packet"},
      {"segment size 0", edit(s4.h, [](auto& h) { h.GSOSize = 0; }), &p4, "virtio segment size 0"},
      {"header length past the packet", edit(s4.h, [](auto& h) { h.HdrLen = 4000; }), &p4,
       "virtio header length past the packet"},
      {"checksum past the packet", edit(s4.h, [](auto& h) { h.CsumStart = 3039; }), &p4,
       "virtio checksum past the packet"},
      {"checksum start past the packet", edit(s4.h, [](auto& h) { h.CsumStart = 65535; }), &p4,
       "virtio checksum past the packet"},
      {"checksum elsewhere", edit(s4.h, [](auto& h) { h.CsumOffset = 6; }), &p4,
       "virtio checksum not at the transport's"},
      {"segmented, checksum complete", edit(s4.h, [](auto& h) { h.Flags = 0; }), &p4,
       "virtio segmentation without a partial checksum"},
      {"ECN alone", edit(VirtioHeader{}, [](auto& h) { h.GSOType = kGSOECN; }), &p4,
       "virtio ECN without segmentation"},
  };
  for (const auto& c : cases) {
    std::string_view why;
    bool ok = CheckVirtioHeader(c.h, *c.p, &why);
    if (!c.why) {
      EXPECT_TRUE(ok) << c.name << ": " << why;
    } else {
      EXPECT_FALSE(ok) << c.name;
      // The text is compared too, so rewording a reason or reordering the checks in
      // CheckVirtioHeader can fail a case that is still refused.
      EXPECT_EQ(why, c.why) << c.name;
    }
  }
  // The wire form: little-endian fields, read back as written; a short frame has none.
  uint8_t raw[kVirtioHeaderLen];
  PutVirtioHeader(s4.h, raw);
  EXPECT_EQ(raw[1], kGSOTCPv4);
  // Put together low byte first: 1448 is 0x05a8, so byte 4 is 0xa8 and byte 5 is 0x05.
  EXPECT_EQ(raw[4] | raw[5] << 8, 1448);
  auto back = ReadVirtioHeader(raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GSOSize, 1448);
  EXPECT_EQ(back->CsumStart, s4.h.CsumStart);
  // Nine bytes are one short of a header.
  EXPECT_FALSE(ReadVirtioHeader(std::span<const uint8_t>(raw, 9)));
}

}  // namespace
}  // namespace torvane::tunstack
