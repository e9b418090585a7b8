// Hysteria (wire version 3) against a small server of the wire written here (no packaged peer
// speaks it): the codecs and the 25-byte UDP message, fragments and reassembly, XPlus and the
// WeChat-video header, the port list; then our client over plain UDP, XPlus and wechat-video,
// with fast open, a refused request and a refused hello, and a UDP session whose large packets
// fragment both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/net/readfull.h"
#include "core/common/runtime/task.h"
#include "core/transport/hysteria/client.h"
#include "core/transport/hysteria/obfs.h"
#include "core/transport/hysteria/wire_server_test.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/fixture_test.h"
#include "testing/stub_conn.h"

namespace torvane::transport::hysteria {
namespace {

namespace fixture = quic::fixture;

using torvane::testing::BytesConn;

using testing_wire::WireServer;

// Works from packed bytes to reassembled messages. The same message m is reused and grown through
// the test, so the order of steps matters: its host is replaced by an oversized one only after the
// fragment checks that need the short one.
TEST(HysteriaWire, UDPMessageVectorFragmentsAndReassembly) {
  UDPMessage m;
  m.session_id = 7;
  m.host = "10.0.0.1";
  m.port = 53;
  m.data = {'a', 'b', 'c'};
  auto packed = PackUDPMessage(m);
  ASSERT_TRUE(packed.ok());
  // In order: session id (4 bytes), host length (2), host, port 53 as 0x00 0x35, message id,
  // fragment id, fragment count, data length (2) and data. With an 8-byte host that is 22 bytes of
  // header and 3 of data, all numbers big-endian.
  const Bytes want = {0,   0, 0,    7, 0, 8, '1', '0', '.', '0', '.', '0', '.',
                      '1', 0, 0x35, 0, 0, 0, 1,   0,   3,   'a', 'b', 'c'};
  EXPECT_EQ(*packed, want);
  auto back = UnpackUDPMessage(*packed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->host, "10.0.0.1");
  Bytes bad = *packed;
  // The length field still says 3 while 4 bytes follow it. The data must fill the rest of the
  // datagram exactly, so one extra byte is refused just as a missing one is.
  bad.push_back(0);
  EXPECT_EQ(UnpackUDPMessage(bad).error().Text(), "invalid data length");
  EXPECT_FALSE(UnpackUDPMessage(std::span(want.data(), 10)).ok());

  // The header takes 22 bytes, which leaves 1178 of 1200 for data, so 3000 bytes travel as 1178,
  // 1178 and 644.
  m.data.assign(3000, 'x');
  m.msg_id = 9;
  auto frags = FragUDPMessage(m, 1200);
  ASSERT_TRUE(frags.ok());
  ASSERT_EQ(frags->size(), 3u);
  for (const auto& f : *frags) EXPECT_LE(f.Size(), 1200u);
  Defragger d;
  // The last fragment goes first: each one carries the count, so whichever arrives first can size
  // the set. The repeat must not be counted, or the third call would finish the message with a
  // hole in it.
  EXPECT_FALSE(d.Feed((*frags)[2]));
  EXPECT_FALSE(d.Feed((*frags)[2]));  // a duplicate
  EXPECT_FALSE(d.Feed((*frags)[0]));
  auto whole = d.Feed((*frags)[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, m.data);
  // Another message's fragment abandons the one in progress.
  UDPMessage other = (*frags)[0];
  other.msg_id = 10;
  Defragger d2;
  EXPECT_FALSE(d2.Feed((*frags)[0]));
  EXPECT_FALSE(d2.Feed(other));
  // Going back to id 9 starts a new set, since its first fragment was dropped when id 10 came in.
  // Fragments 1 and 2 make two of three, so nothing is returned.
  EXPECT_FALSE(d2.Feed((*frags)[1]));
  EXPECT_FALSE(d2.Feed((*frags)[2]));
  // No room beside the host, an oversized host, an unencodable auth.
  EXPECT_FALSE(FragUDPMessage(m, m.HeaderSize()).ok());
  m.host.assign(70000, 'h');
  EXPECT_FALSE(PackUDPMessage(m).ok());
  EXPECT_FALSE(EncodeClientHello({1, 2, Bytes(70000)}).ok());
}

// Encodes each handshake message and reads it back through a connection that serves the encoded
// bytes, then covers a wrong version and a stream that ends early.
TEST(HysteriaWire, HellosAndRequestsRoundTrip) {
  BytesConn hello(*EncodeClientHello({100, 200, {'p', 'w'}}));
  auto h = ReadClientHello(hello);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->send_bps, 100u);
  EXPECT_EQ(h->recv_bps, 200u);
  EXPECT_EQ(h->auth, (Bytes{'p', 'w'}));
  // The version is the first byte of the hello, so changing that byte alone is enough to have it
  // refused.
  Bytes v2 = *EncodeClientHello({});
  v2[0] = 2;
  BytesConn old(v2);
  EXPECT_EQ(ReadClientHello(old).error().Text(), "unsupported protocol version 2");
  BytesConn sh(*EncodeServerHello({false, 1, 2, "bad auth"}));
  auto s = ReadServerHello(sh);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->ok);
  EXPECT_EQ(s->message, "bad auth");
  BytesConn req(*EncodeClientRequest({true, "", 0}));
  auto r = ReadClientRequest(req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->udp);
  BytesConn resp(*EncodeServerResponse({true, 42, ""}));
  EXPECT_EQ(ReadServerResponse(resp)->udp_session_id, 42u);
  // The head announces a 5-byte message, but just one byte of it follows, so the read has to fail
  // instead of returning a shortened text.
  BytesConn cut(Bytes{1, 0, 0, 0, 1, 0, 5, 'a'});
  EXPECT_FALSE(ReadServerResponse(cut).ok());
}

TEST(HysteriaWire, XPlusWeChatAndPorts) {
  XPlusObfuscator x({'k', 'e', 'y'});
  Bytes in(500, 7), out(516), back(500);
  ASSERT_EQ(x.Obfuscate(in, out), 516u);
  ASSERT_EQ(x.Deobfuscate(out, back), 500u);
  EXPECT_EQ(back, in);
  // 16 bytes are a salt with no packet behind it, and 10 bytes of room cannot take 500. Both give
  // 0, which callers read as not valid.
  EXPECT_EQ(x.Deobfuscate(std::span(out.data(), 16), back), 0u);
  EXPECT_EQ(x.Deobfuscate(out, std::span(back.data(), 10)), 0u);

  // The disguise's header on the wire, read back by a peer of the same layer.
  auto a = fixture::Udp(), b = fixture::Udp();
  auto obfs = std::make_shared<XPlusObfuscator>(Bytes{'k'});
  auto wa = NewWeChatConn(a, obfs), wb = NewWeChatConn(b, obfs);
  const Bytes payload = {1, 2, 3, 4};
  // b is read directly first, to see the wire bytes, and through wb afterwards. Both take from the
  // same socket, so each WriteTo must be matched by one read before the next.
  ASSERT_FALSE(wa->WriteTo(payload, b->LocalAddr()).err);
  Bytes raw(2048);
  net::Addr from;
  b->SetReadDeadline(After(seconds(10)));
  auto r = b->ReadFrom(raw, from);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 13u + 16 + payload.size());
  EXPECT_EQ(raw[0], 0xA1);
  EXPECT_EQ(raw[1], 0x08);
  // Bytes 2 to 5 hold the sequence number, which starts at random, so they are left out of the
  // comparison.
  EXPECT_EQ(Bytes(raw.begin() + 6, raw.begin() + 13),
            (Bytes{0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}));
  ASSERT_FALSE(wa->WriteTo(payload, b->LocalAddr()).err);
  wb->SetReadDeadline(After(seconds(10)));
  r = wb->ReadFrom(raw, from);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(r.n)), payload);

  // A range written backwards comes out ascending: 5-3 gives 3, 4, 5. The entries themselves keep
  // the order of the text.
  EXPECT_EQ(*ParsePorts("443,20000-20002,5-3"),
            (std::vector<uint16_t>{443, 20000, 20001, 20002, 3, 4, 5}));
  EXPECT_EQ(ParsePorts("").error().Text(), "invalid port");
  EXPECT_EQ(ParsePorts("70000").error().Text(), "invalid port");
  // The entry is cut at its first dash, into 1 and 2-3, and the second part is not a number. In
  // the next case it is the space that is not a digit.
  EXPECT_EQ(ParsePorts("1-2-3").error().Text(), "invalid port range");
  EXPECT_EQ(ParsePorts("1, 2").error().Text(), "invalid port");
}

// Builds a client configuration that dials srv over a new UDP socket on each call. The address is
// copied into the callback, so the callback holds no reference to srv. Where wrap is given, the
// server must use the same layer, or neither side can read the other's datagrams.
ClientConfig Config(const WireServer& srv, std::string auth,
                    std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap = nullptr) {
  ClientConfig c;
  c.Auth.assign(auth.begin(), auth.end());
  c.SendBPS = 1000000;
  c.RecvBPS = 2000000;
  net::Addr to = srv.addr;
  c.DialQuic = [to, wrap](const ContextPtr& ctx, const quic::Config& qc) {
    net::PacketConnPtr pc = fixture::Udp();
    if (wrap) pc = wrap(pc);
    return quic::Dial(ctx, pc, to, fixture::ClientTls({"hysteria"}), qc);
  };
  return c;
}

// Writes n bytes and expects the same n back. The pattern repeats after 256 bytes, so a shift by
// any other distance shows as a mismatch. A failed ASSERT returns from this helper alone; the
// calling test carries on.
void ExpectEcho(net::Conn& c, size_t n) {
  Bytes data(n), got(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_FALSE(c.Write(data).err);
  ASSERT_FALSE(net::ReadFull(c, got).err);
  EXPECT_EQ(got, data);
}

// Runs one scenario over plain UDP, XPlus and the WeChat header: a TCP echo, a UDP echo, then
// Close. Server and client get the same wrapper in each round.
TEST(HysteriaClient, ThroughEachPacketLayer) {
  auto xplus = std::make_shared<XPlusObfuscator>(Bytes{'o', 'b', 'f', 's'});
  const std::function<net::PacketConnPtr(net::PacketConnPtr)> layers[] = {
      nullptr,
      [xplus](net::PacketConnPtr pc) { return NewObfsConn(pc, xplus); },
      [](net::PacketConnPtr pc) { return NewWeChatConn(pc, std::make_shared<DummyObfuscator>()); },
  };
  for (const auto& wrap : layers) {
    WireServer srv(wrap);
    ClientConfig cfg = Config(srv, "secret", wrap);
    // The callback captures rate by reference, so rate is declared before the client and outlives
    // it.
    std::atomic<uint64_t> rate{0};
    cfg.Congestion = [&](quic::Connection&, uint64_t bps) { rate = bps; };
    Client client(cfg);
    auto c = client.DialTCP(Background(), "echo", 80);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(rate.load(), 1000000u);  // the server receives at our send rate
    ExpectEcho(**c, 300000);

    auto pc = client.DialUDP(Background());
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    const auto to = net::Addr::UDP(*net::AddrPort::Parse("[2001:db8::1]:53"));
    Bytes big(3000), got(4096);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    bool echoed = false;
    // Datagrams may be lost, and one lost fragment costs the whole 3000-byte message. Up to five
    // sends, each with a read deadline of 5 seconds, keep a single loss from failing the test.
    for (int i = 0; i < 5 && !echoed; ++i) {
      ASSERT_FALSE((*pc)->WriteTo(big, to).err);
      (*pc)->SetReadDeadline(After(seconds(5)));
      net::Addr from;
      auto r = (*pc)->ReadFrom(got, from);
      if (r.err) continue;
      echoed = true;
      EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<ptrdiff_t>(r.n)), big);
      EXPECT_EQ(from.String(), "[2001:db8::1]:53");
    }
    EXPECT_TRUE(echoed);
    (*pc)->Close();
    client.Close();
    // A closed client must answer with an error and not dial a new connection.
    EXPECT_EQ(client.DialTCP(Background(), "a", 1).error().Text(), "closed");
  }
}

// The same refusal must surface at two places: from DialTCP when it waits for the answer, and from
// the first Read with FastOpen. A failed hello is reported with a prefix of its own.
TEST(HysteriaClient, FastOpenRefusalsAndAWrongPassword) {
  WireServer srv;
  Client client(Config(srv, "secret"));
  auto refused = client.DialTCP(Background(), "refuse", 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "connection rejected: no such host");

  ClientConfig fast = Config(srv, "secret");
  fast.FastOpen = true;
  Client quick(fast);
  auto c = quick.DialTCP(Background(), "refuse", 1);
  ASSERT_TRUE(c.ok());  // handed out before the answer
  uint8_t b[16];
  auto r = (*c)->Read(b);
  EXPECT_EQ(r.err.Text(), "connection rejected: no such host");
  // A refused stream must leave the client usable. With FastOpen the server's answer precedes the
  // data on the stream, so the echo matches only if that answer is kept out of what the reader
  // gets.
  auto ok = quick.DialTCP(Background(), "echo", 80);
  ASSERT_TRUE(ok.ok());
  ExpectEcho(**ok, 1000);

  Client wrong(Config(srv, "nope"));
  auto w = wrong.DialTCP(Background(), "echo", 80);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "auth error: wrong password");
}

}  // namespace
}  // namespace torvane::transport::hysteria
