/*
 * Exercises the packet code in round trips: what BuildUDP, Rewrite, BuildReplyUDP and
 * BuildEchoReply produce goes back through Parse, and the fields and checksums are compared.
 * BuildUDP supplies the starting bytes, which the tests patch by hand into TCP segments, echo
 * requests, fragments and broken headers. A patched IPv4 header that is meant to parse needs its
 * checksum computed again, since Parse refuses a wrong one. The last test covers PeerAddress and
 * NewStack from the stack header instead.
 */
#include "core/component/tunstack/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "core/component/tunstack/stack.h"

namespace torvane::tunstack::packet_test {
namespace {

// Dereferences the parse result unchecked, so s must be a valid literal, with IPv6 addresses in
// brackets.
net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

// A TCP SYN with two option bytes of padding after a 24-byte header, as the kernel would send.
std::vector<uint8_t> TCPSyn(const char* src, const char* dst) {
  std::vector<uint8_t> data = {'h', 'i'};
  auto u = BuildUDP(AP(src), AP(dst), data);  // the IP header, then made TCP below
  std::vector<uint8_t> b = *u;
  size_t ip = b[0] >> 4 == 4 ? kIPv4HeaderLen : kIPv6HeaderLen;
  // The 8-byte UDP header gives way to a 24-byte TCP one: 20 + 24 + 2 = 46 bytes over IPv4. The
  // pointer t is taken only afterwards, as resizing may move the buffer.
  b.resize(ip + 24 + data.size());
  uint8_t* t = b.data() + ip;
  // Keeps the ports, which sit in the first four bytes for UDP and TCP alike, and clears the old
  // UDP length and checksum with the rest.
  std::fill(t + 4, t + 24, 0);
  t[12] = 6 << 4;
  t[13] = kTCPSyn;
  t[20] = 1, t[21] = 1, t[22] = 1, t[23] = 1;  // NOPs
  t[24] = 'h', t[25] = 'i';
  if (ip == kIPv4HeaderLen) {
    // Writing zero to the high byte is enough only while the packet stays below 256 bytes.
    b[2] = 0, b[3] = static_cast<uint8_t>(b.size());
    b[9] = kProtoTCP;
    b[10] = b[11] = 0;
    uint16_t c = Checksum({b.data(), ip});
    b[10] = static_cast<uint8_t>(c >> 8), b[11] = static_cast<uint8_t>(c);
  } else {
    b[4] = 0, b[5] = static_cast<uint8_t>(b.size() - ip);
    b[6] = kProtoTCP;
  }
  // Parse does not verify transport checksums, so the unfinished segment is accepted and yields
  // the offsets TransportChecksum needs.
  auto p = Parse(b);
  uint16_t c = TransportChecksum(b, *p);  // over a zero checksum field
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return b;
}

TEST(TunPacket, RewriteKeepsEveryChecksumValid) {
  struct Case {
    const char *src, *dst, *new_src, *new_dst;
  } cases[] = {
      {"198.18.0.1:40000", "203.0.113.9:80", "198.18.0.2:10000", "198.18.0.1:33333"},
      {"[fdfe::1]:40000", "[2001:db8::9]:443", "[fdfe::2]:65535", "[fdfe::1]:1"},
  };
  for (const auto& c : cases) {
    for (bool tcp : {true, false}) {
      std::vector<uint8_t> b = tcp ? TCPSyn(c.src, c.dst)
                                   : *BuildUDP(AP(c.src), AP(c.dst), std::vector<uint8_t>{1, 2, 3});
      auto p = Parse(b);
      ASSERT_TRUE(p) << c.src;
      EXPECT_EQ(p->Proto, tcp ? kProtoTCP : kProtoUDP);
      EXPECT_EQ(p->Source(), AP(c.src));
      EXPECT_EQ(p->Destination(), AP(c.dst));
      // Summing a segment together with its correct checksum gives 0.
      EXPECT_EQ(TransportChecksum(b, *p), 0) << "built packet checksum";
      Rewrite(b, *p, AP(c.new_src), AP(c.new_dst));
      // Parsed again because p still holds the old addresses, which would go into the
      // pseudo-header sum.
      auto q = Parse(b);  // IPv4 header checksum checked by Parse
      ASSERT_TRUE(q) << c.new_src;
      EXPECT_EQ(q->Source(), AP(c.new_src));
      EXPECT_EQ(q->Destination(), AP(c.new_dst));
      EXPECT_EQ(TransportChecksum(b, *q), 0) << c.new_src << (tcp ? " tcp" : " udp");
      // Nothing follows the payload in these packets, so the bytes from PayloadOffset to the end
      // must number PayloadLength: 46 - 44 = 2 for TCP over IPv4.
      EXPECT_EQ(std::string(b.begin() + static_cast<long>(q->PayloadOffset), b.end()).size(),
                q->PayloadLength);
    }
  }
}

// A relay's answer takes the application's family, or is refused with the address it named.
TEST(TunPacket, ReplyDatagramsTakeTheApplicationsFamily) {
  struct Case {
    net::Addr to;
    const char* client;
    const char* src;  // the reply's source, or empty
    std::string error;
  };
  // An empty error marks a case that must succeed. The mapped destination comes back as plain IPv4
  // for an IPv4 client, and a plain one is mapped for an IPv6 client.
  const std::vector<Case> cases = {
      {net::Addr::UDP(AP("8.8.8.8:53")), "10.0.0.2:5000", "8.8.8.8:53", ""},
      {net::Addr::UDP(AP("[::ffff:8.8.8.8]:53")), "10.0.0.2:5000", "8.8.8.8:53", ""},
      {net::Addr::UDP(AP("8.8.8.8:53")), "[fd00::2]:5000", "[::ffff:8.8.8.8]:53", ""},
      {net::Addr::UDP(AP("[2001:db8::1]:53")), "[fd00::2]:5000", "[2001:db8::1]:53", ""},
      {net::Addr::UDP(AP("[2001:db8::1]:53")), "10.0.0.2:5000", "",
       "write to [2001:db8::1]:53: family mismatch"},
      {net::Addr::Unix("/run/x"), "10.0.0.2:5000", "", "write to /run/x: not an IP address"},
  };
  const std::vector<uint8_t> payload = {1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to.String() + " to " + c.client);
    auto b = BuildReplyUDP(c.to, AP(c.client), payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().Text();
    auto p = Parse(*b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Source().String(), c.src);
    EXPECT_EQ(p->Destination().String(), c.client);
    EXPECT_EQ(p->PayloadLength, payload.size());
  }
  // 70000 bytes plus the UDP header exceed 65535, so BuildUDP returns nullopt and the reply
  // becomes an error.
  auto big = BuildReplyUDP(net::Addr::UDP(AP("8.8.8.8:53")), AP("10.0.0.2:5000"),
                           std::vector<uint8_t>(70000, 0));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), "write to 8.8.8.8:53: datagram too large");
}

TEST(TunPacket, HostileHeadersAreRefusedWithAReason) {
  // 20 + 8 + 10 = 38 bytes, and 58 for the IPv6 twin; the cuts and offsets in the table count on
  // these sizes.
  auto good = *BuildUDP(AP("10.0.0.1:5"), AP("10.0.0.2:53"), std::vector<uint8_t>(10, 7));
  auto good6 = *BuildUDP(AP("[fd00::1]:5"), AP("[fd00::2]:53"), std::vector<uint8_t>(10, 7));
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    const char* why;
  };
  // Takes the packet by value, so each case starts from an unchanged original.
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  // Length checks run before the header checksum, so a changed byte 0 reports a length reason:
  // 0x47 claims 28 bytes where 24 are left. Bytes 24 and 25 hold the UDP length, outside the IPv4
  // header, so its checksum still passes there. In the last case the UDP header is read as an
  // extension header: the low byte of source port 5 gives (5 + 1) * 8 = 48 bytes, but only 18
  // remain.
  std::vector<Case> cases = {
      {"empty", {}, "empty packet"},
      {"version 5", with(good, 0, 0x55), "unknown IP version"},
      {"short v4", cut(good, 19), "short IPv4 header"},
      {"ihl 4", with(good, 0, 0x44), "bad IPv4 header length"},
      {"ihl past data", with(cut(good, 24), 0, 0x47), "bad IPv4 header length"},
      {"total past data", cut(good, 30), "bad IPv4 total length"},
      {"bad header checksum", with(good, 10, good[10] ^ 1), "bad IPv4 header checksum"},
      {"udp length past packet", with(good, 25, 200), "bad UDP length"},
      {"udp length below header", with(with(good, 24, 0), 25, 4), "bad UDP length"},
      {"short v6", cut(good6, 39), "short IPv6 header"},
      {"v6 payload past data", cut(good6, 50), "bad IPv6 payload length"},
      {"v6 extension past data", with(good6, 6, 60), "bad IPv6 extension header length"},
  };
  for (const auto& c : cases) {
    std::string_view why;
    EXPECT_FALSE(Parse(c.b, &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  // A fragment parses as one, without a transport.
  auto frag = good;
  // Also clears the don't-fragment bit that BuildUDP set in this byte.
  frag[6] = 0x20;  // more fragments
  frag[10] = frag[11] = 0;
  uint16_t ck = Checksum({frag.data(), 20});
  frag[10] = static_cast<uint8_t>(ck >> 8), frag[11] = static_cast<uint8_t>(ck);
  auto f = Parse(frag);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Fragment);
  // Padding after the packet is not payload.
  auto padded = good;
  padded.resize(good.size() + 16, 0xee);
  auto p = Parse(padded);
  ASSERT_TRUE(p);
  // Length comes from the header, so it stays 38 although the buffer now holds 54 bytes.
  EXPECT_EQ(p->Length, good.size());
  EXPECT_EQ(p->PayloadLength, 10u);
}

TEST(TunPacket, EchoReplySwapsAndKeepsData) {
  for (auto [src, dst] :
       {std::pair{"198.18.0.1:0", "198.18.0.1:0"}, {"[fd00::1]:0", "[fd00::9]:0"}}) {
    // The first eight payload bytes are the future ICMP header: type, code and checksum still
    // zero, identifier 0x1234, sequence 1.
    auto b = *BuildUDP(AP(src), AP(dst),
                       std::vector<uint8_t>{0, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'});
    bool v4 = b[0] >> 4 == 4;
    // Turn the datagram into an echo request: its 8-byte header becomes part of the payload.
    size_t ip = v4 ? 20 : 40;
    // Removing the UDP header moves the payload up against the IP header, leaving 12 bytes of
    // ICMP.
    b.erase(b.begin() + static_cast<long>(ip), b.begin() + static_cast<long>(ip + 8));
    if (v4) {
      b[2] = 0, b[3] = static_cast<uint8_t>(b.size()), b[9] = kProtoICMP;
      b[10] = b[11] = 0;
      uint16_t c = Checksum({b.data(), 20});
      b[10] = static_cast<uint8_t>(c >> 8), b[11] = static_cast<uint8_t>(c);
    } else {
      // IPv6 has no header checksum, so the payload length and next header are all that must
      // change.
      b[5] = static_cast<uint8_t>(b.size() - 40), b[6] = kProtoICMPv6;
    }
    // The request's own ICMP checksum stays zero; Parse does not look at it, and BuildEchoReply
    // computes a new one.
    b[ip] = v4 ? 8 : 128;
    auto req = Parse(b);
    ASSERT_TRUE(req);
    ASSERT_TRUE(req->IsEchoRequest());
    auto reply = BuildEchoReply(b, *req);
    auto r = Parse(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Src, req->Dst);
    EXPECT_EQ(r->Dst, req->Src);
    EXPECT_EQ(r->ICMPType, v4 ? 0 : 129);
    EXPECT_EQ(TransportChecksum(reply, *r), 0);
    EXPECT_EQ(std::string(reply.end() - 4, reply.end()), "ping");
  }
}

// In a /30 or /126 the two usable addresses are each other's peer, while a /32 has no second
// address and gives an invalid one. Of the stack names, "x" stands for an unknown one that must be
// refused.
TEST(TunPacket, PeerAddressAndStackNames) {
  EXPECT_EQ(PeerAddress(*net::Prefix::Parse("198.18.0.1/30")).String(), "198.18.0.2");
  EXPECT_EQ(PeerAddress(*net::Prefix::Parse("198.18.0.2/30")).String(), "198.18.0.1");
  EXPECT_EQ(PeerAddress(*net::Prefix::Parse("fdfe::1/126")).String(), "fdfe::2");
  EXPECT_FALSE(PeerAddress(*net::Prefix::Parse("198.18.0.1/32")).IsValid());
  EXPECT_TRUE(NewStack("LwIP", {}).ok());
  EXPECT_TRUE(NewStack("Mixed", {}).ok());
  EXPECT_FALSE(NewStack("x", {}).ok());
}

}  // namespace
}  // namespace torvane::tunstack::packet_test
