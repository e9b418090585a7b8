/*
 * Pins the wire layout of both protocol versions: commands, address forms, the version 4 token,
 * and the splitting and joining of version 5 packets. Layouts are held against fixed hex strings
 * and also read back after writing, so a change made alike in writer and reader still fails on the
 * hex. Bad input is judged by the error's text or kind. The fragment tests feed DeFragger by hand,
 * passing their own times where expiry matters, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/constant/metadata.h"
#include "core/transport/quic/errors.h"
#include "core/transport/tuic/v4.h"
#include "core/transport/tuic/v5.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::transport::tuic {
namespace {

using torvane::testing::Hex;

// Two digits make one byte. An odd last digit is dropped, and an empty string gives no bytes,
// which the plain EOF case below depends on.
Bytes FromHex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Address IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return NewAddressAddrPort(net::AddrPort(net::IP::V4(a, b, c, d), port));
}

TEST(TuicCodec, VersionFourVectors) {
  Bytes b;
  // The bytes are 04 version, 01 command, 01 address type, 0a000001 the four address bytes and
  // 01bb port 443, high byte first.
  v4::AppendConnect(b, {IPv4(10, 0, 0, 1, 443)});
  EXPECT_EQ(Hex(b), "0401010a00000101bb");
  b.clear();
  v4::AppendDissociate(b, {7});
  EXPECT_EQ(Hex(b), "040300000007");
  b.clear();
  v4::AppendResponse(b, {v4::kReplySucceeded});
  EXPECT_EQ(Hex(b), "04ff00");

  // The header of a packet with an IPv6 address and no data.
  v4::Packet p;
  // Version 4 adds up to 2 head + 4 association + 2 length + 1 type + 16 address + 2 port = 27
  // bytes.
  p.addr = NewAddressAddrPort(net::AddrPort(net::IP::IPv6Unspecified(), 0));
  b.clear();
  ASSERT_TRUE(v4::AppendPacket(b, p));
  EXPECT_EQ(b.size(), v4::kMaxPacketHeaderSize);
  EXPECT_EQ(p.BytesLen(), 27u);
  // Version 5 has 2 head + 2 association + 2 packet id + 1 total + 1 index + 2 length + 19 address
  // = 29 bytes. A fragment payload of 1168 plus these 29 makes 1197, the datagram size passed to
  // Fragment below.
  v5::Packet q;
  q.addr = p.addr;
  b.clear();
  ASSERT_TRUE(v5::AppendPacket(b, q));
  EXPECT_EQ(b.size(), v5::kMaxPacketHeaderSize);
  EXPECT_EQ(q.BytesLen(), 29u);
  EXPECT_EQ(v5::kMaxFragmentPayload, 1168u);
}

TEST(TuicCodec, RoundTripsEveryCommand) {
  Bytes b;
  // This id needs all four bytes, so a field narrowed to 16 bits would show in the read-back.
  v4::Packet p{0xDEADBEEF, IPv4(1, 2, 3, 4, 53), Bytes{1, 2, 3}};
  ASSERT_TRUE(v4::AppendPacket(b, p));
  BytesReader r(b);
  auto got = v4::ReadPacket(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->assoc_id, p.assoc_id);
  EXPECT_EQ(got->addr, p.addr);
  EXPECT_EQ(got->data, p.data);
  EXPECT_EQ(r.Remaining(), 0u);

  b.clear();
  v5::Authenticate a;
  // Different fill bytes make a swap of the two fields visible. The sizes are 2 head + 16 uuid +
  // 32 token = 50 bytes.
  a.uuid.fill(0x11);
  a.token.fill(0x22);
  v5::AppendAuthenticate(b, a);
  ASSERT_EQ(b.size(), 50u);
  BytesReader ra(b);
  auto h = v5::ReadCommandHead(ra);
  ASSERT_TRUE(h);
  auto ga = v5::ReadAuthenticateWithHead(*h, ra);
  ASSERT_TRUE(ga);
  EXPECT_EQ(ga->uuid, a.uuid);
  EXPECT_EQ(ga->token, a.token);

  b.clear();
  v5::Packet q{9, 77, 3, 2, Address::None(), Bytes(5, 0xAB)};
  ASSERT_TRUE(v5::AppendPacket(b, q));
  // In order: 05 02 head, 0009 association, 004d packet id 77, 03 total, 02 index, 0005 data
  // length (split over two literals here), ff for no address, then the data. The none type is that
  // single byte, with no port after it.
  EXPECT_EQ(Hex(b),
            "05020009004d030200"
            "05"
            "ff"
            "ababababab");
  BytesReader rq(b);
  auto gq = v5::ReadPacket(rq);
  ASSERT_TRUE(gq);
  EXPECT_EQ(gq->pkt_id, 77);
  EXPECT_EQ(gq->frag_total, 3);
  EXPECT_EQ(gq->frag_id, 2);
  EXPECT_EQ(gq->addr.type, kAddrNone);
  EXPECT_EQ(gq->data, q.data);

  // Over 65535 bytes the length field cannot carry the data: nothing is written.
  b.clear();
  v5::Packet big;
  big.data.resize(70000);
  EXPECT_FALSE(v5::AppendPacket(b, big));
  EXPECT_TRUE(b.empty());
}

TEST(TuicCodec, WrongTypesAndShortInput) {
  struct Case {
    std::string hex;
    std::string err;
  };
  // Response read from heads of other types, and cut commands.
  for (const Case& c : {Case{"0404", "error command type: Heartbeat"},
                        Case{"0409", "error command type: UnknowCommand: 0x9"},
                        Case{"04", "unexpected EOF"}, Case{"", "EOF"}}) {
    // The heads 0404 and 0409 are whole but of the wrong type. 04 stops between version and type,
    // which is an unexpected EOF, while empty input stops before the first byte and gives a plain
    // EOF, so an ended stream can be told from a cut command.
    Bytes b = FromHex(c.hex);
    BytesReader r(b);
    auto got = v4::ReadResponse(r);
    ASSERT_FALSE(got) << c.hex;
    EXPECT_EQ(got.error().Text(), c.err) << c.hex;
  }
  // The same type byte has a name only when the second argument is true; Response exists in
  // version 4, where it is written as 04ff00 above.
  EXPECT_EQ(CommandTypeString(0xFF, false), "UnknowCommand: 0xff");
  EXPECT_EQ(CommandTypeString(0xFF, true), "Response");
  // A packet whose data is cut short.
  Bytes b = FromHex(
      "0402"
      "00000001"
      "0005"
      "01"
      "01020304"
      "0035"
      "aabb");
  BytesReader r(b);
  EXPECT_TRUE(Is(v4::ReadPacket(r).error(), errors::UnexpectedEOF));
}

TEST(TuicCodec, Addresses) {
  // Name lengths 0 and 255, an unknown type (no address bytes, still a port), the none type.
  struct Case {
    std::string hex;
    bool v5;
    uint8_t socks_type;
    size_t addr_len;
  };
  // 510 digits make 255 name bytes. The address keeps its length byte in front of the name, hence
  // the expected sizes 256 here and 1 for the empty name.
  std::string n255 = "00ff" + std::string(510, '6') + "0050";
  for (const Case& c :
       {Case{"00000050", false, 3, 1}, Case{n255, false, 3, 256}, Case{"070050", false, 0, 0},
        Case{"ff", true, 0, 0}, Case{"ff0050", false, 0, 0}}) {
    Bytes b = FromHex(c.hex);
    BytesReader r(b);
    auto a = ReadAddress(r, c.v5);
    ASSERT_TRUE(a) << c.hex << ": " << a.error().Text();
    EXPECT_EQ(a->addr.size(), c.addr_len) << c.hex;
    EXPECT_EQ(r.Remaining(), 0u) << c.hex;
    EXPECT_EQ(a->SocksAddr().Type(), c.socks_type) << c.hex;
    Bytes again;
    // Writing back must reproduce the input even for a type nobody knows. The version matters for
    // ff: in version 5 it ends the address, in version 4 it is an unknown type still followed by a
    // port.
    a->AppendTo(again, c.v5);
    EXPECT_EQ(Hex(again), c.hex);
  }

  // An IPv4 address in its IPv6-mapped form is reduced to the four-byte type, so both spellings
  // encode alike.
  Address mapped = NewAddressAddrPort(*net::AddrPort::Parse("[::ffff:10.0.0.1]:80"));
  EXPECT_EQ(mapped.type, kAddrIPv4);
  EXPECT_EQ(Hex(mapped.addr), "0a000001");
  EXPECT_EQ(mapped.String(), "10.0.0.1:80");

  constant::Metadata m;
  m.Host = "example.com";
  m.DstPort = 443;
  auto d = NewAddress(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->String(), "example.com:443");
  EXPECT_EQ(d->SocksAddr().String(), "example.com:443");
  // A name the length byte cannot carry is refused before anything is written.
  m.Host = std::string(256, 'a');
  auto longer = NewAddress(m);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Text(), "tuic: host name too long: 256 bytes");
  // 255 is the largest value of the length byte and is still accepted.
  m.Host = std::string(255, 'a');
  EXPECT_TRUE(NewAddress(m));

  auto udp = NewAddressNetAddr(net::Addr::UDP(*net::AddrPort::Parse("[2001:db8::1]:53")));
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->type, kAddrIPv6);
  EXPECT_EQ(udp->UDPAddr().String(), "[2001:db8::1]:53");
  auto named = NewAddressNetAddr(net::Addr("udp", "dns.example:53"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->type, kAddrDomain);
  EXPECT_EQ(named->String(), "dns.example:53");
}

// The version 4 token is BLAKE3 of the token text; Debian's b3sum computes it independently.
TEST(TuicCodec, GenTKNMatchesB3sum) {
  if (!testing::HaveProgram("b3sum")) TORVANE_SKIP_WITHOUT_PEER() << "b3sum is not installed";
  testing::TempDir dir;
  // The lengths cover empty input, a short text, and 3000 bytes, which is more than one 1024-byte
  // BLAKE3 chunk and so needs the tree part of the hash.
  for (std::string token : {std::string(), std::string("a token"), std::string(3000, 'x')}) {
    std::string path = dir.Path() + "/t";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(token.data(), 1, token.size(), f);
    std::fclose(f);
    std::string out = testing::RunOutput("b3sum --no-names " + path);
    // 32 hash bytes print as 64 digits; the check keeps a failed run from being compared as a
    // short string.
    ASSERT_GE(out.size(), 64u);
    EXPECT_EQ(Hex(v4::GenTKN(token)), out.substr(0, 64)) << token.size();
  }
}

TEST(TuicFragments, SplitsAndReassembles) {
  v5::Packet p;
  p.assoc_id = 3;
  p.pkt_id = 500;
  p.addr = IPv4(10, 0, 0, 1, 53);
  p.data.resize(3000);
  // The pattern repeats every 256 bytes, and fragments start at offsets 0, 1168 and 2336, where
  // the bytes are 0, 240 and 224. Fragments joined in the wrong order therefore give different
  // data.
  for (size_t i = 0; i < p.data.size(); i++) p.data[i] = static_cast<uint8_t>(i * 7);
  // 3000 bytes split at 1168 give 1168 + 1168 + 664.
  auto frags = v5::Fragment(p, 1168, 1197);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  std::vector<v5::Packet> parsed;
  size_t sizes[] = {1168, 1168, 664};
  for (size_t i = 0; i < 3; i++) {
    BytesReader r((*frags)[i]);
    auto f = v5::ReadPacket(r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frag_total, 3);
    EXPECT_EQ(f->frag_id, i);
    EXPECT_EQ(f->data.size(), sizes[i]);
    EXPECT_EQ(f->addr.type, i == 0 ? kAddrIPv4 : kAddrNone);
    // The head bytes: 05 02 | 0003 | 01f4 | 03 | i | size | address
    EXPECT_EQ(Hex(std::span((*frags)[i]).first(8)), "0502000301f403" + Hex(std::array{f->frag_id}));
    parsed.push_back(std::move(*f));
  }
  // Offset 10 is the first byte after the fixed fields (2 + 2 + 2 + 1 + 1 + 2), so it is the
  // address type; later fragments carry none.
  EXPECT_EQ((*frags)[1][10], 0xFF);

  // Order 2, 0, 1 gives the whole packet on the third feed, with fragment 0's address.
  v5::DeFragger d;
  EXPECT_FALSE(d.Feed(parsed[2]));
  EXPECT_FALSE(d.Feed(parsed[0]));
  EXPECT_FALSE(d.Feed(parsed[0]));  // a duplicate counts once
  auto whole = d.Feed(parsed[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, p.data);
  EXPECT_EQ(whole->addr, p.addr);
  EXPECT_EQ(whole->frag_total, 1);
  EXPECT_EQ(d.Partials(), 0u);
  EXPECT_EQ(d.HeldBytes(), 0u);

  // A packet that fits passes untouched; out-of-range ids are dropped.
  v5::Packet small = p;
  small.data.resize(10);
  EXPECT_TRUE(d.Feed(small));
  v5::Packet bad = parsed[0];
  // With a total of 3 the valid indexes are 0 to 2. The fragment must be dropped without starting
  // a partial packet, as the count shows.
  bad.frag_id = 3;
  EXPECT_FALSE(d.Feed(bad));
  EXPECT_EQ(d.Partials(), 0u);

  // A three-fragment packet replaces a two-fragment partial one under the same id.
  auto two = v5::Fragment(p, 1500, 1197);
  ASSERT_EQ(two->size(), 2u);
  BytesReader r0((*two)[0]);
  EXPECT_FALSE(d.Feed(*v5::ReadPacket(r0)));
  EXPECT_FALSE(d.Feed(parsed[0]));
  EXPECT_FALSE(d.Feed(parsed[1]));
  EXPECT_TRUE(d.Feed(parsed[2]));
}

TEST(TuicFragments, RefusesWhatTheFieldsCannotDescribe) {
  // The total is a single byte, so 255 is the limit: 3000 / 11 rounds up to 273 and is refused,
  // 3000 / 12 is 250 and passes. Sizes of zero or less can arise when a connection's limit does
  // not exceed the header. The error reports the third argument, not the fragment size.
  v5::Packet p;
  p.data.resize(3000);
  for (long size : {0L, -5L, 11L}) {  // 11 bytes would need 273 fragments
    auto f = v5::Fragment(p, size, 1171);
    ASSERT_FALSE(f) << size;
    auto* d = DetailOf<quic::DatagramTooLargeDetail>(f.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->max_payload, 1171u);
  }
  EXPECT_TRUE(v5::Fragment(p, 12, 1171));  // 250 fragments
}

TEST(TuicFragments, PartialPacketsExpireAndStayBounded) {
  auto frag = [](uint16_t id, uint8_t total, uint8_t idx, size_t n) {
    v5::Packet p;
    p.pkt_id = id;
    p.frag_total = total;
    p.frag_id = idx;
    p.data.resize(n);
    return p;
  };
  // Packet 1 is last fed at t0 and is 11 s old when its other half comes, so that half starts
  // over. Packet 2 is fed at 9 s and completed at 12 s, only 3 s later.
  TimePoint t0 = Now();
  v5::DeFragger d;
  EXPECT_FALSE(d.Feed(frag(1, 2, 0, 100), 1, t0));
  // Forgotten 10 s after its last fragment: the second half alone completes nothing.
  EXPECT_FALSE(d.Feed(frag(2, 2, 0, 100), 2, t0 + seconds(9)));
  EXPECT_FALSE(d.Feed(frag(1, 2, 1, 100), 1, t0 + seconds(11)));
  EXPECT_TRUE(d.Feed(frag(2, 2, 1, 100), 2, t0 + seconds(12)));

  // Fragments that never complete: the held bytes stay under the bound, the oldest go first.
  v5::DeFragger bounded(64 << 10);
  // A thousand fragments of 1000 bytes offer about a million bytes against a bound of 65536. With
  // a total of 255 none of them completes, so only eviction can keep the held size down, and it is
  // checked after each feed.
  for (uint32_t k = 0; k < 1000; k++) {
    EXPECT_FALSE(bounded.Feed(frag(static_cast<uint16_t>(k), 255, 0, 1000), k, t0));
    ASSERT_LE(bounded.HeldBytes(), size_t{64} << 10);
  }
  EXPECT_FALSE(bounded.Feed(frag(0, 255, 1, 1000), 0, t0));  // its first half was dropped
  EXPECT_GT(bounded.Partials(), 0u);
}

}  // namespace
}  // namespace torvane::transport::tuic
