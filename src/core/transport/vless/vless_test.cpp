/*
 * Checks the VLESS codec byte for byte against in-memory connections, with no network. A
 * ScriptConn plays the peer: it serves the bytes it was built with, keeps what is written in `out`
 * and counts the calls in `writes`. The request tests write through a Conn and compare `out` with
 * hex, while the response test scripts the peer's bytes and reads them through a Conn. The packet
 * test joins both ways by feeding one PacketConn's output to another as input.
 */
#include "core/transport/vless/vless.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transport/socks5/script_conn_test.h"
#include "testing/bytes.h"

namespace torvane::transport::vless::vless_test {
namespace {

using testing::ScriptConn;

constexpr std::array<uint8_t, 16> kId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                         0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

using torvane::testing::Hex;

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// EXPECT is used because ASSERT cannot return from a function with a result. A host that fails to
// parse marks the test failed and yields an empty DstAddr, so the failed result is not
// dereferenced.
DstAddr Dst(std::string_view host, uint16_t port, bool udp = false) {
  auto d = DstAddr::FromHost(host, port, udp);
  EXPECT_TRUE(d.ok()) << host;
  return d.ok() ? *d : DstAddr{};
}

TEST(VlessRequest, Layouts) {
  const std::string id = Hex(kId);
  DstAddr mux;
  mux.UDP = true;
  mux.Mux = true;
  struct Case {
    std::string name;
    DstAddr dst;
    std::optional<Addons> addons;
    std::string payload, want;
  };
  // The expected hex reads: version, 16-byte id, addons length, addons, command (01 TCP, 02 UDP,
  // 03 mux), port in big-endian order, address type, address, payload. Port 443 gives 01bb, and a
  // domain has its own length byte, so "ab.c" is 04 61622e63. In the vision case the addons length
  // 12 is hex for 18: tag 0a, length 10 (16) and the 16 bytes of the flow name.
  const std::vector<Case> cases = {
      {"ipv4 tcp", Dst("1.2.3.4", 80), std::nullopt, "hi",
       "00" + id +
           "00"
           "01"
           "0050"
           "01"
           "01020304"
           "6869"},
      {"domain tcp", Dst("ab.c", 443), std::nullopt, "",
       "00" + id +
           "00"
           "01"
           "01bb"
           "02"
           "04"
           "61622e63"},
      {"ipv6 udp", Dst("::1", 53, true), std::nullopt, "",
       "00" + id +
           "00"
           "02"
           "0035"
           "03"
           "00000000000000000000000000000001"},
      {"mapped ipv4 is ipv4", Dst("::ffff:1.2.3.4", 1), std::nullopt, "",
       "00" + id +
           "00"
           "01"
           "0001"
           "01"
           "01020304"},
      {"vision addons", Dst("1.2.3.4", 80), Addons{std::string(kFlowVision), ""}, "",
       "00" + id +
           "12"
           "0a10" +
           Hex(Text(kFlowVision)) +
           "01"
           "0050"
           "01"
           "01020304"},
      {"mux has no address", mux, std::nullopt, "x",
       "00" + id +
           "00"
           "03"
           "78"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, so the write count and `out` hold that case alone.
    auto conn = std::make_shared<ScriptConn>(std::vector<uint8_t>{});
    Conn v(conn, kId, c.addons, c.dst);
    EXPECT_EQ(v.NeedHandshake(), std::optional<bool>(true));
    auto w = v.Write(Text(c.payload));
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, c.payload.size());
    EXPECT_EQ(conn->writes, 1);  // the header never travels alone
    EXPECT_EQ(Hex(conn->out), c.want);
    EXPECT_TRUE(v.WriterReplaceable());
    EXPECT_EQ(v.NeedHandshake(), std::optional<bool>(false));
    // The second write must add only its own bytes, because the header went out with the first.
    ASSERT_FALSE(v.Write(Text("more")).err);
    EXPECT_EQ(Hex(std::span(conn->out).last(4)), Hex(Text("more")));
  }
  // 1 version + 16 id + 1 addons length + 1 command + 2 port + 1 address type + 4 address = 26
  // bytes, at two hex digits each.
  EXPECT_EQ(Hex(*EncodeRequest(kId, std::nullopt, Dst("1.2.3.4", 80), {})).size(), 26u * 2);
}

TEST(VlessRequest, RefusesWhatDoesNotEncode) {
  // A domain's length travels in one byte, so 255 characters is the longest that encodes.
  EXPECT_TRUE(Is(DstAddr::FromHost(std::string(256, 'a'), 80, false).error(), ErrBadAddress));
  EXPECT_TRUE(DstAddr::FromHost(std::string(255, 'a'), 80, false).ok());
  // Built by hand to claim IPv4 with three address bytes. The constructor reports nothing; the
  // error comes from the first write, which encodes the header.
  DstAddr bad;
  bad.AddrType = kAtypIPv4;
  bad.Addr = {1, 2, 3};
  auto conn = std::make_shared<ScriptConn>(std::vector<uint8_t>{});
  Conn v(conn, kId, std::nullopt, bad);
  EXPECT_TRUE(Is(v.Write(Text("x")).err, ErrBadAddress));
  Conn long_addons(conn, kId, Addons{std::string(300, 'f'), ""}, Dst("1.2.3.4", 1));
  EXPECT_TRUE(Is(long_addons.Write(Text("x")).err, ErrAddonsTooLong));
  // Both refused connections share this ScriptConn, so one check shows that neither let a partial
  // header or the payload out.
  EXPECT_TRUE(conn->out.empty());
  EXPECT_FALSE(long_addons.WriterReplaceable());
}

TEST(VlessAddons, RoundTripAndMalformed) {
  // The explicit length 2 keeps the seed's leading zero byte, at which a plain literal would end.
  Addons a{"xtls-rprx-vision", std::string("\x00\x01", 2)};
  auto e = EncodeAddons(a);
  ASSERT_TRUE(e.ok());
  auto d = DecodeAddons(*e);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Flow, a.Flow);
  EXPECT_EQ(d->Seed, a.Seed);
  EXPECT_TRUE(EncodeAddons({})->empty());
  // An unknown varint field is skipped; truncated lengths and group wire types are refused.
  EXPECT_EQ(DecodeAddons(std::vector<uint8_t>{0x18, 0x05, 0x0a, 0x01, 'f'})->Flow, "f");
  // A tag is the field number shifted left by 3 plus the wire type. 0x0a is field 1 with a length,
  // here promising 5 bytes where 1 follows; 0x0b is field 1 as a group. The last input is a varint
  // of 11 bytes, one more than a 64-bit value can take.
  for (std::vector<uint8_t> bad :
       {std::vector<uint8_t>{0x0a, 0x05, 'a'},
        {0x0b},
        {0x0a},
        {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}})
    EXPECT_FALSE(DecodeAddons(bad).ok()) << Hex(bad);
}

TEST(VlessResponse, HeaderIsCheckedAndSkipped) {
  struct Case {
    std::vector<uint8_t> input;
    std::string data, error;
  };
  // A response starts with a version byte and an addons length, and that many bytes are skipped
  // before the data. Input that ends before the first byte is a plain EOF; once the header has
  // begun, as in {0, 3, 1} with one of three addons bytes, it is unexpected.
  const std::vector<Case> cases = {
      {{0, 0, 'o', 'k'}, "ok", ""},
      {{0, 5, 1, 2, 3, 4, 5, 'd', 'a', 't', 'a'}, "data", ""},
      {{1, 0, 'x'}, "", "unexpected response version"},
      {{}, "", "EOF"},
      {{0}, "", "unexpected EOF"},
      {{0, 3, 1}, "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.input));
    auto conn = std::make_shared<ScriptConn>(c.input);
    Conn v(conn, kId, std::nullopt, Dst("1.2.3.4", 1));
    uint8_t buf[16];
    auto r = v.Read(buf);
    if (c.error.empty()) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(buf, buf + r.n), c.data);
      EXPECT_TRUE(v.ReaderReplaceable());
    } else {
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.Text(), c.error);
      EXPECT_FALSE(v.ReaderReplaceable());
    }
  }
}

TEST(VlessPacket, FramingBothWays) {
  auto out = std::make_shared<ScriptConn>(std::vector<uint8_t>{});
  PacketConn w(out, {});
  // The smallest and largest sizes a two-byte length prefix can express, with a short one between
  // them.
  for (size_t n : {size_t{0}, size_t{3}, size_t{65535}}) {
    std::vector<uint8_t> p(n, 'p');
    auto r = w.WriteTo(p, {});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, n);
  }
  EXPECT_EQ(out->writes, 3);
  EXPECT_TRUE(Is(w.WriteTo(std::vector<uint8_t>(65536), {}).err, ErrPacketTooLong));
  // Each packet costs its prefix plus its payload: 2+0, 2+3 and 2+65535. The exact total also
  // shows that the refused 65536-byte packet left nothing in the stream.
  EXPECT_EQ(out->out.size(), 2u + 5u + 65537u);

  // Read back: an empty packet, a packet too long for the buffer (kept whole for the next call
  // with room), then the long one whole.
  const auto remote = net::Addr::UDP(*net::AddrPort::Parse("9.9.9.9:53"));
  PacketConn r(std::make_shared<ScriptConn>(out->out), remote);
  uint8_t small[4];
  net::Addr from;
  auto a = r.ReadFrom(small, from);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.n, 0u);
  // The frames hold no address, so the sender reported is the one given to the constructor.
  EXPECT_EQ(from.String(), remote.String());
  // Two bytes of room for the three-byte packet.
  EXPECT_EQ(r.ReadFrom(std::span(small, 2), from).err.Text(), "short buffer");
  auto b = r.ReadFrom(small, from);
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(std::string(small, small + b.n), "ppp");
  auto c = r.WaitReadFrom();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->data.size(), 65535u);
  EXPECT_EQ(c->from.String(), remote.String());
  EXPECT_FALSE(r.WaitReadFrom().ok());

  // A packet cut short fails its read.
  PacketConn cut(std::make_shared<ScriptConn>(std::vector<uint8_t>{0, 9, 'a'}), remote);
  uint8_t buf[16];
  // The prefix promises 9 bytes and only one follows.
  EXPECT_TRUE(cut.ReadFrom(buf, from).err);
}

// The flow needs the engine's TLS beneath the codec: over a carrier without it the stream is
// refused with the flow's text.
TEST(VlessClient, VisionNeedsOuterTLS) {
  Client plain(kId, std::nullopt);
  auto carrier = std::make_shared<ScriptConn>(std::vector<uint8_t>{});
  // The same carrier is accepted without a flow, so the refusal below comes from the flow alone.
  EXPECT_TRUE(plain.StreamConn(carrier, Dst("1.2.3.4", 1)).ok());
  Client vision(kId, Addons{std::string(kFlowVision), ""});
  auto v = vision.StreamConn(carrier, Dst("1.2.3.4", 1));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(),
            "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
}

}  // namespace
}  // namespace torvane::transport::vless::vless_test
