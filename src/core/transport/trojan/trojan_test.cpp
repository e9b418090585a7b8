/*
 * Checks the key, header and packet framing byte for byte against a scripted connection that
 * supplies fixed input and records output and write counts. A helper builds packets independently
 * of the code under test and can announce a length that differs from the payload it carries. The
 * later tests run a packet connection over several packets in a row, so state left over from one
 * packet would show in the next.
 */
#include "core/transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transport/socks5/script_conn_test.h"

namespace torvane::transport::trojan::trojan_test {
namespace {

using testing::ScriptConn;

// announced defaults to SIZE_MAX, meaning "same as len"; another value yields truncated or
// oversized packets, such as 5 announced with 3 present.
std::vector<uint8_t> Packet(const socks5::Addr& addr, size_t len, uint8_t fill = 'x',
                            size_t announced = SIZE_MAX) {
  if (announced == SIZE_MAX) announced = len;
  std::vector<uint8_t> out(addr.bytes().begin(), addr.bytes().end());
  out.push_back(static_cast<uint8_t>(announced >> 8));
  out.push_back(static_cast<uint8_t>(announced));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), len, fill);
  return out;
}

TEST(TrojanKey, IsLowerHexSha224) {
  // SHA-224("password"), as sha224sum prints it.
  EXPECT_EQ(Key("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
  // An empty password still gives a full-length key, since the digest size does not depend on the
  // input.
  EXPECT_EQ(Key("").size(), kKeyLength);
  EXPECT_NE(Key("a"), Key("b"));
  EXPECT_EQ(Key("a"), Key("a"));
}

TEST(TrojanHeader, LayoutInOneWrite) {
  ScriptConn c({});
  const std::string key = Key("pw");
  ASSERT_FALSE(WriteHeader(c, key, kCommandTCP, socks5::ParseAddr("example.com:443")));
  EXPECT_EQ(c.writes, 1);
  // After CR LF come command 1, address type 3, name length 0x0b = 11, the name, and port 0x01bb =
  // 443. The literal is split after \x0b because the "e" of "example" is a hex digit and would be
  // taken into the escape.
  std::string want = key +
                     "\r\n\x01\x03\x0b"
                     "example.com"
                     "\x01\xbb\r\n";
  EXPECT_EQ(std::string(c.out.begin(), c.out.end()), want);

  ScriptConn u({});
  ASSERT_FALSE(WriteHeader(u, key, kCommandUDP, socks5::ParseAddr("1.2.3.4:53")));
  // Skips the 56 key characters. The explicit length 12 (2 + 1 + 7 + 2) is needed because the
  // port's zero byte would otherwise end the string.
  EXPECT_EQ(std::string(u.out.begin() + 56, u.out.end()),
            std::string("\r\n\x03\x01\x01\x02\x03\x04\x00\x35\r\n", 12));
}

TEST(TrojanHeader, RefusesAddressesThatDoNotEncode) {
  ScriptConn c({});
  EXPECT_TRUE(Is(WriteHeader(c, Key("pw"), kCommandTCP, socks5::Addr()), ErrBadAddress));
  // A name over 255 bytes has no one-byte length: there is no address to send.
  EXPECT_TRUE(socks5::ParseAddr(std::string(256, 'a') + ":80").empty());
  // Refusal happens before any output, so no partial header reaches the stream.
  EXPECT_TRUE(c.out.empty());
}

TEST(TrojanPacket, SplitsAt8192) {
  const auto addr = socks5::ParseAddr("10.0.0.1:53");
  // Covers an empty payload, the exact limit, one byte over it, and a length needing three
  // packets.
  struct Case {
    size_t len;
    std::vector<size_t> pieces;
  } cases[] = {{0, {0}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}};
  for (const auto& tc : cases) {
    ScriptConn c({});
    std::vector<uint8_t> payload(tc.len, 'p');
    auto r = WritePacket(c, addr, payload);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, tc.len);
    // One write per piece, so the write count also shows the number of packets.
    EXPECT_EQ(c.writes, static_cast<int>(tc.pieces.size())) << tc.len;
    std::vector<uint8_t> want;
    for (size_t n : tc.pieces) {
      auto p = Packet(addr, n, 'p');
      want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_EQ(c.out, want) << tc.len;
  }
}

TEST(TrojanPacket, ReadErrors) {
  const auto v4 = socks5::ParseAddr("10.0.0.1:53");
  auto with_name = Packet(socks5::ParseAddr("a.example:53"), 3);
  auto too_long = Packet(v4, 0, 'x', 8193);
  auto cut_length = std::vector<uint8_t>(v4.bytes().begin(), v4.bytes().end());
  // Leaves the two-byte length half present.
  cut_length.push_back(0);
  auto cut_crlf = Packet(v4, 0, 'x', 5);
  // Drops CR LF and keeps the address and the full length.
  cut_crlf.resize(cut_crlf.size() - 2);
  auto cut_payload = Packet(v4, 3, 'x', 5);
  // The last case uses a valid packet whose IPv4 address takes 7 bytes: a 258-byte buffer is
  // refused all the same, because room for the longest address is required.
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    size_t buf;
    Error want;
  } cases[] = {
      {"name address", with_name, 300, ErrParseAddr},
      {"length over 8192", too_long, 300, ErrPacketInvalid},
      {"cut length", cut_length, 300, ErrReadLength},
      {"cut crlf", cut_crlf, 300, ErrReadCRLF},
      {"cut payload", cut_payload, 300, ErrReadPacket},
      {"empty", {}, 300, ErrReadAddr},
      {"buffer of 258", Packet(v4, 3), 258, ErrReadAddr},
  };
  for (const auto& tc : cases) {
    ScriptConn c(tc.input);
    std::vector<uint8_t> buf(tc.buf);
    auto r = ReadPacket(c, buf);
    EXPECT_TRUE(Is(r.err, tc.want)) << tc.name << ": " << r.err.Text();
    // The text is compared too, so an error that wraps the expected one with extra words would
    // fail here.
    EXPECT_EQ(r.err.Text(), tc.want.Text()) << tc.name;
  }
  // A length over 8192 fails before any payload is read.
  ScriptConn c(too_long);
  std::vector<uint8_t> buf(300);
  ReadPacket(c, buf);
  // Only the address and the two length bytes were taken; CR LF is still unread.
  EXPECT_EQ(c.consumed(), v4.size() + 2);
}

TEST(TrojanPacketConn, DeliversLargePacketsInPiecesWithTheirAddress) {
  const auto a = socks5::ParseAddr("10.0.0.1:53");
  const auto b = socks5::ParseAddr("[2001:db8::1]:443");
  // A large packet, a small one from another source and an empty one follow each other without a
  // gap.
  std::vector<uint8_t> input = Packet(a, 3000, 'a');
  auto second = Packet(b, 10, 'b');
  auto empty = Packet(a, 0);
  input.insert(input.end(), second.begin(), second.end());
  input.insert(input.end(), empty.begin(), empty.end());
  PacketConn pc(std::make_shared<ScriptConn>(input));
  std::vector<uint8_t> buf(1000);
  size_t total = 0;
  // Only the bounds of each piece are checked, as a read of the leftover may return less than the
  // buffer holds.
  while (total < 3000) {
    net::Addr from;
    auto r = pc.ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_LE(r.n, 1000u);
    ASSERT_GT(r.n, 0u);
    EXPECT_EQ(from.String(), "10.0.0.1:53");
    EXPECT_EQ(buf[0], 'a');
    total += r.n;
  }
  EXPECT_EQ(total, 3000u);
  net::Addr from;
  // The source must now change to the second packet's, which shows that the leftover count and
  // address of the first were used up.
  auto r = pc.ReadFrom(buf, from);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(from.String(), "[2001:db8::1]:443");
  r = pc.ReadFrom(buf, from);
  ASSERT_FALSE(r.err);
  // A zero-length packet is a successful read of 0 bytes with a source, not an end of stream.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(from.String(), "10.0.0.1:53");
  r = pc.ReadFrom(buf, from);
  // The input is used up, so reading the next address fails.
  EXPECT_TRUE(Is(r.err, ErrReadAddr));
}

TEST(TrojanPacketConn, WaitReadFromAndWriteTo) {
  const auto a = socks5::ParseAddr("10.0.0.1:53");
  std::vector<uint8_t> input = Packet(a, 5, 'z');
  auto empty = Packet(a, 0);
  input.insert(input.end(), empty.begin(), empty.end());
  auto name = Packet(socks5::ParseAddr("x.test:1"), 1);
  input.insert(input.end(), name.begin(), name.end());
  auto stream = std::make_shared<ScriptConn>(input);
  PacketConn pc(stream);
  auto p = pc.WaitReadFrom();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::string(p->data.begin(), p->data.end()), "zzzzz");
  EXPECT_EQ(p->from.String(), "10.0.0.1:53");
  p = pc.WaitReadFrom();
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->data.empty());
  p = pc.WaitReadFrom();
  // A domain name as source is refused in this form of reading as well.
  EXPECT_TRUE(Is(p.error(), ErrParseAddr));

  std::vector<uint8_t> payload(9000, 'q');
  auto w = pc.WriteTo(payload, net::Addr::UDP({net::IP::V4(10, 0, 0, 1), 53}));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 9000u);
  // 9000 bytes exceed one packet: 8192 and 808 go out in two writes.
  EXPECT_EQ(stream->writes, 2);
}

}  // namespace
}  // namespace torvane::transport::trojan::trojan_test
