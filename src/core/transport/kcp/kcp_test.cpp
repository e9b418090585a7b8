// The KCP tunnel: the reliable engine over a lossy link, its hostile inputs, the packet
// ciphers, the snappy framing, sessions over loopback UDP (connection conformance included)
// and the client against Debian's kcptun server.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/transport/kcp/arq.h"
#include "core/transport/kcp/crypt.h"
#include "core/transport/kcp/kcptun.h"
#include "core/transport/kcp/session.h"
#include "core/transport/kcp/snappy.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/server.h"

namespace torvane::transport::kcp {
namespace {

using net::conntest::ConnPair;

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

TEST(KcpConfig, DefaultsAndPresets) {
  struct Case {
    Config in;
    std::string crypt;
    int nodelay, interval, resend, nc;
  };
  Config fast2;
  fast2.Mode = "fast2";
  fast2.Interval = 100;
  Config manual;
  manual.Mode = "manual";
  manual.Interval = 100;
  Config aes256;
  aes256.Crypt = "aes-256";
  Config salsa;
  salsa.Crypt = "salsa20";
  salsa.Mode = "fast3";
  const Case cases[] = {
      {Config{}, "aes", 0, 30, 2, 1},  {fast2, "aes", 1, 20, 2, 1},
      {manual, "aes", 0, 100, 0, 0},   {aes256, "aes", 0, 30, 2, 1},
      {salsa, "salsa20", 1, 10, 2, 1},
  };
  for (const Case& c : cases) {
    Config f = c.in;
    f.FillDefaults();
    EXPECT_EQ(f.Crypt, c.crypt);
    EXPECT_EQ(f.NoDelay, c.nodelay);
    EXPECT_EQ(f.Interval, c.interval) << c.in.Mode;
    EXPECT_EQ(f.Resend, c.resend);
    EXPECT_EQ(f.NoCongestion, c.nc);
  }
  Config e;
  e.FillDefaults();
  EXPECT_EQ(e.Key, "plum kettle 42");
  EXPECT_EQ(e.Mode, "fast");
  EXPECT_EQ(e.MTU, 1350);
  EXPECT_EQ(e.SndWnd, 128);
  EXPECT_EQ(e.RcvWnd, 512);
  EXPECT_EQ(e.DataShard, 10);
  EXPECT_EQ(e.ParityShard, 3);
  EXPECT_EQ(e.KeepAlive, 10);
  Config v3;
  v3.SmuxVer = 3;
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);
}

TEST(KcpConfig, ClientRefusesWhatItCannotServe) {
  struct Case {
    std::function<void(Config&)> set;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.SmuxVer = 2; }, "kcptun: smux version 2 is not available yet"},
      {[](Config& c) { c.Crypt = "twofish"; }, "kcptun: crypt twofish is not available yet"},
      {[](Config& c) { c.Crypt = "aes-128-gcm"; },
       "kcptun: crypt aes-128-gcm is not available yet"},
      {[](Config& c) { c.Conn = -1; }, "kcptun: conn -1 is out of range"},
      {[](Config& c) { c.MTU = 20; }, "kcptun: mtu 20 is out of range"},
  };
  for (const Case& c : cases) {
    Config cfg;
    c.set(cfg);
    auto r = Client::New(cfg);
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << r.error().Text();
    else
      EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.error);
  }
}

// Two engines joined by a link that drops, duplicates and reorders packets.
TEST(KcpArq, DeliversInOrderOverALossyLink) {
  for (int nodelay : {0, 1}) {
    std::vector<std::vector<uint8_t>> to_b, to_a;
    Arq a(7, [&](std::span<const uint8_t> p) { to_b.emplace_back(p.begin(), p.end()); });
    Arq b(7, [&](std::span<const uint8_t> p) { to_a.emplace_back(p.begin(), p.end()); });
    for (Arq* x : {&a, &b}) {
      x->SetStream(true);
      x->SetMtu(1200);
      x->SetNoDelay(nodelay, 10, 2, 1);
      x->SetWindows(64, 128);
    }
    const auto data = Bytes(300000, 1);
    std::vector<uint8_t> got;
    std::mt19937 g(5);
    size_t sent = 0;
    uint32_t now = 0;
    auto deliver = [&](std::vector<std::vector<uint8_t>>& q, Arq& to) {
      std::shuffle(q.begin(), q.end(), g);
      for (auto& p : q) {
        if (g() % 5 == 0) continue;  // lost
        to.Input(p, now);
        if (g() % 10 == 0) to.Input(p, now);  // duplicated
      }
      q.clear();
    };
    for (int step = 0; step < 200000 && got.size() < data.size(); ++step) {
      now += 10;
      if (sent < data.size() && a.WaitSnd() < 128) {
        const size_t n = std::min<size_t>(5000, data.size() - sent);
        a.Send(std::span(data).subspan(sent, n));
        sent += n;
      }
      a.Flush(now);
      b.Flush(now);
      deliver(to_b, b);
      deliver(to_a, a);
      uint8_t buf[4096];
      while (size_t n = b.Recv(buf)) got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, data) << "nodelay " << nodelay;
    EXPECT_FALSE(a.Dead());
  }
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::vector<uint8_t> Segment(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t len, size_t body) {
  std::vector<uint8_t> s;
  Put32(s, conv);
  s.insert(s.end(), {cmd, 0, 0xff, 0xff});
  Put32(s, 0);
  Put32(s, sn);
  Put32(s, 0);
  Put32(s, len);
  s.resize(s.size() + body, 'x');
  return s;
}

TEST(KcpArq, HostileSegmentsAreRefusedOrBounded) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool accepted;
  };
  const Case cases[] = {
      {"short", {1, 2, 3}, false},
      {"other conversation", Segment(8, 81, 0, 4, 4), false},
      {"length past the packet", Segment(7, 81, 0, 100, 4), false},
      {"unknown command", Segment(7, 99, 0, 0, 0), false},
      {"length near 4 GiB", Segment(7, 81, 0, 0xfffffff0u, 0), false},
      {"far outside the window", Segment(7, 81, 1u << 30, 4, 4), true},
      {"in the window", Segment(7, 81, 0, 4, 4), true},
  };
  for (const Case& c : cases) {
    Arq a(7, [](std::span<const uint8_t>) {});
    a.SetStream(true);
    EXPECT_EQ(a.Input(c.packet, 1), c.accepted) << c.name;
  }
  // Sequence numbers all over the window space keep no more than the window.
  Arq a(7, [](std::span<const uint8_t>) {});
  a.SetWindows(32, 128);
  for (uint32_t sn = 1; sn < 100000; sn += 7) a.Input(Segment(7, 81, sn, 1000, 1000), 1);
  EXPECT_EQ(a.Readable(), 0u);  // sn 0 never came: nothing may be read
  a.Input(Segment(7, 81, 0, 1000, 1000), 1);
  EXPECT_LE(a.Readable(), 128u * 1000);
}

TEST(KcpCrypt, EveryCipherRoundTripsAndDiffers) {
  const auto key = DeriveKey("secret");
  for (const char* name :
       {"none", "xor", "salsa20", "3des", "cast5", "blowfish", "aes-128", "aes-192", "aes"}) {
    auto c = NewBlockCrypt(name, key);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().Text();
    const auto plain = Bytes(1350, 3);
    auto p = plain;
    (*c)->Encrypt(p);
    if (std::string(name) != "none") {
      EXPECT_NE(p, plain) << name;
    }
    (*c)->Decrypt(p);
    EXPECT_EQ(p, plain) << name;
  }
  auto null = NewBlockCrypt("null", key);
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, nullptr);
}

TEST(KcpSnappy, DecodesBlocksAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"literal", {5, 4 << 2, 'h', 'e', 'l', 'l', 'o'}, true, "hello"},
      // "ab" then a copy of offset 2, length 6 (overlapping): "abababab".
      {"overlapping copy", {8, 1 << 2, 'a', 'b', 0x01 | (2 << 2), 2}, true, "abababab"},
      {"copy before the start", {8, 1 << 2, 'a', 'b', 0x01 | (2 << 2), 9}, false, ""},
      {"offset zero", {8, 1 << 2, 'a', 'b', 0x01 | (2 << 2), 0}, false, ""},
      {"longer than announced", {1, 4 << 2, 'h', 'e', 'l', 'l', 'o'}, false, ""},
      {"shorter than announced", {9, 4 << 2, 'h', 'e', 'l', 'l', 'o'}, false, ""},
      {"literal past the input", {5, 60 << 2, 200}, false, ""},
      {"length varint overlong", {0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, false, ""},
      {"length over the cap", {0x81, 0x80, 0x08}, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_EQ(SnappyDecode(c.in, 65536, out), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.name;
  }
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32c(check), 0xe3069283u);
}

// The framing reader: a stored chunk read in part, then a corrupt compressed chunk, ends in
// an error and never hands out stale or foreign bytes.
TEST(KcpSnappy, FramingReaderStopsAtACorruptChunk) {
  auto [a, b] = net::deadline::Pipe();
  CompStream writer(a);
  CompStream reader(b);
  auto w = std::async(std::launch::async, [&, a = a] {
    const uint8_t abc[] = {'a', 'b', 'c'};
    writer.Write(abc);
    // A compressed chunk whose block claims 8 bytes but copies from before its start.
    const uint8_t bad[] = {0x00, 10, 0, 0, 0, 0, 0, 0, 8, 1 << 2, 'a', 'b', 0x01 | (2 << 2), 9};
    a->Write(bad);
  });
  uint8_t buf[2];
  auto r = reader.Read(buf);
  EXPECT_EQ(r.n, 2u);
  uint8_t one[1];
  r = reader.Read(one);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(one[0], 'c');
  uint8_t more[16];
  r = reader.Read(more);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "snappy: corrupt input");
  w.get();
  a->Close();
  b->Close();
}

// Two sessions over loopback UDP pointed at each other.
std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> SessionPair(const std::string& crypt,
                                                                          int ds, int ps) {
  auto a = net::ListenPacket("udp", "127.0.0.1:0");
  auto b = net::ListenPacket("udp", "127.0.0.1:0");
  if (!a.ok() || !b.ok()) return {};
  auto block = NewBlockCrypt(crypt, DeriveKey("pair"));
  if (!block.ok()) return {};
  SessionOptions o;
  o.conv = 0x1234;
  o.crypt = *block;
  o.data_shards = ds;
  o.parity_shards = ps;
  o.nodelay = 1;
  o.interval = 10;
  o.snd_wnd = 256;
  o.rcv_wnd = 256;
  const net::Addr aa = (*a)->LocalAddr(), ba = (*b)->LocalAddr();
  auto x = Session::New(*a, ba, o);
  auto y = Session::New(*b, aa, o);
  if (!x.ok() || !y.ok()) return {};
  return {*x, *y};
}

ConnPair PlainPair() { return SessionPair("aes", 10, 3); }
ConnPair CompressedPair() {
  auto [a, b] = SessionPair("salsa20", 0, 0);
  if (!a) return {};
  return {std::make_shared<CompStream>(a), std::make_shared<CompStream>(b)};
}

CONN_CONFORMANCE(KcpSession, {.make = PlainPair, .half_close = false});
CONN_CONFORMANCE(KcpCompStream, {.make = CompressedPair, .half_close = false});

// A tunnel stream through Debian's kcptun server and the TCP connection the server opened
// for it to our listener.
struct TunnelRig {
  net::ListenerPtr target;
  std::unique_ptr<testing::Peer> peer;
  std::shared_ptr<Client> client;
  uint16_t port = 0;
};

TunnelRig* Rig() {
  static TunnelRig* rig = [] {
    auto* r = new TunnelRig;
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    if (!ln.ok()) return r;
    r->target = *ln;
    r->peer = std::make_unique<testing::Peer>("kcptun");
    const std::string to = r->target->Address().String();
    if (!r->peer->Start(
            [&](uint16_t port) {
              return std::vector<std::string>{
                  "kcptun-server", "-l",     "127.0.0.1:" + std::to_string(port), "-t", to, "--key",
                  "rig",           "--quiet"};
            },
            testing::Proto::UDP))
      return r;
    Config cfg;
    cfg.Key = "rig";
    auto c = Client::New(cfg);
    if (c.ok()) r->client = *c;
    r->port = r->peer->Port();
    return r;
  }();
  return rig;
}

ConnPair TunnelPair() {
  TunnelRig* r = Rig();
  if (!r->client) return {};
  const uint16_t port = r->port;
  auto s = r->client->OpenStream(
      Background(), [port](const ContextPtr&) -> Result<std::pair<net::PacketConnPtr, net::Addr>> {
        auto pc = net::ListenPacket("udp", "127.0.0.1:0");
        if (!pc.ok()) return pc.error();
        return std::pair{
            *pc, net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)))};
      });
  if (!s.ok()) return {};
  auto acc = r->target->Accept();
  if (!acc.ok()) return {};
  return {*s, *acc};
}

CONN_CONFORMANCE(KcpTunnelStream,
                 {.make = TunnelPair, .half_close = false, .unavailable = []() -> std::string {
                    return testing::HaveProgram("kcptun-server") ? ""
                                                                 : "kcptun-server is not installed";
                  }});

TEST(KcpSession, HostileDatagramsLeaveTheSessionWorking) {
  auto pair = SessionPair("aes", 10, 3);
  auto a = pair.first, b = pair.second;
  ASSERT_TRUE(a && b);
  // Garbage from a stranger and garbage that looks like it came from nowhere we know.
  auto stranger = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(stranger.ok());
  std::mt19937 g(9);
  for (int i = 0; i < 2000; ++i) {
    auto junk = Bytes(g() % 1500, static_cast<uint32_t>(i));
    (*stranger)->WriteTo(junk, b->LocalAddr());
  }
  const auto data = Bytes(200000, 4);
  auto w = std::async(std::launch::async, [&] { return a->Write(data); });
  std::vector<uint8_t> got(data.size());
  ASSERT_FALSE(net::ReadFull(*b, got).err);
  EXPECT_EQ(got, data);
  EXPECT_FALSE(w.get().err);
  a->Close();
  b->Close();
}

TEST(KcpSession, MismatchedKeysDeliverNothing) {
  auto a = net::ListenPacket("udp", "127.0.0.1:0");
  auto b = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(a.ok() && b.ok());
  SessionOptions o;
  o.conv = 1;
  o.crypt = *NewBlockCrypt("aes", DeriveKey("one"));
  SessionOptions p = o;
  p.crypt = *NewBlockCrypt("aes", DeriveKey("two"));
  const net::Addr aa = (*a)->LocalAddr(), ba = (*b)->LocalAddr();
  auto x = *Session::New(*a, ba, o);
  auto y = *Session::New(*b, aa, p);
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE(x->Write(hello).err);
  y->SetReadDeadline(After(std::chrono::milliseconds(300)));
  uint8_t buf[8];
  EXPECT_TRUE(Is(y->Read(buf).err, errors::Timeout));
}

// Debian's kcptun server in front of an echo server: our client with several ciphers, with
// and without error correction, with and without compression.
TEST(KcpPeer, KcptunServerEchoes) {
  if (!testing::HaveProgram("kcptun-server")) GTEST_SKIP() << "kcptun-server is not installed";
  testing::Server echo(testing::ServeEcho);
  struct Case {
    const char* crypt;
    int ds, ps;
    bool nocomp;
    const char* mode;
  };
  const Case cases[] = {
      {"aes", 10, 3, false, "fast"},     {"aes-128", 0, 0, true, "fast2"},
      {"salsa20", 10, 3, true, "fast3"}, {"xor", 0, 0, false, "normal"},
      {"blowfish", 5, 2, true, "fast"},  {"3des", 0, 0, true, "fast"},
      {"cast5", 0, 0, true, "fast"},     {"none", 10, 3, false, "fast"},
      {"aes-192", 0, 0, true, "fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crypt);
    testing::Peer peer("kcptun");
    std::vector<std::string> extra;
    ASSERT_TRUE(peer.Start(
        [&](uint16_t port) {
          std::vector<std::string> argv = {"kcptun-server",
                                           "-l",
                                           "127.0.0.1:" + std::to_string(port),
                                           "-t",
                                           echo.Address(),
                                           "--key",
                                           "peer key",
                                           "--crypt",
                                           c.crypt,
                                           "--mode",
                                           c.mode,
                                           "--ds",
                                           std::to_string(c.ds),
                                           "--ps",
                                           std::to_string(c.ps),
                                           "--quiet"};
          if (c.nocomp) argv.push_back("--nocomp");
          return argv;
        },
        testing::Proto::UDP))
        << peer.Output();
    Config cfg;
    cfg.Key = "peer key";
    cfg.Crypt = c.crypt;
    cfg.Mode = c.mode;
    cfg.DataShard = c.ds;
    cfg.ParityShard = c.ps;
    cfg.NoComp = c.nocomp;
    // A zero count takes the default, so "no error correction" is one count of zero.
    if (c.ds == 0) cfg.DataShard = -1;
    auto client = Client::New(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    const uint16_t port = peer.Port();
    DialFn dial = [port](const ContextPtr&) -> Result<std::pair<net::PacketConnPtr, net::Addr>> {
      auto pc = net::ListenPacket("udp", "127.0.0.1:0");
      if (!pc.ok()) return pc.error();
      return std::pair{*pc,
                       net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)))};
    };
    for (int round = 0; round < 2; ++round) {
      auto s = (*client)->OpenStream(Background(), dial);
      ASSERT_TRUE(s.ok()) << s.error().Text();
      const auto data = Bytes(round == 0 ? 100 : 3 << 20, static_cast<uint32_t>(round));
      auto w = std::async(std::launch::async, [&] { return (*s)->Write(data); });
      std::vector<uint8_t> got(data.size());
      (*s)->SetReadDeadline(After(std::chrono::seconds(20)));
      auto r = net::ReadFull(**s, got);
      ASSERT_FALSE(r.err) << r.err.Text() << "\n" << peer.Output();
      EXPECT_EQ(got, data);
      EXPECT_FALSE(w.get().err);
      (*s)->Close();
    }
  }
}

}  // namespace
}  // namespace torvane::transport::kcp
