// Our device against itself: each side's role (initiator, responder), the pre-shared key, the
// source check, replays, the timers on a clock the test moves, cookie replies under load, and
// the configuration text.
#include "core/transport/wireguard/device.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/common/encoding/format.h"
#include "core/transport/wireguard/amnezia.h"
#include "core/transport/wireguard/replay.h"
#include "core/transport/wireguard/testing_test.h"
#include "testing/wait.h"

namespace torvane::transport::wireguard::device_test {
namespace {

using testing::FakeClock;
using testing::HexKey;
using testing::QueueTun;
using testing::Udp4;

// A bind in front of another that counts and keeps what goes out, and may drop it.
class Tap final : public Bind {
 public:
  explicit Tap(BindPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> Receive(std::span<uint8_t> p, net::AddrPort& from) override {
    return inner_->Receive(p, from);
  }
  Result<size_t> ReceiveBatch(std::span<Datagram> slots) override {
    return inner_->ReceiveBatch(slots);
  }
  Error Send(std::span<uint8_t> p, const net::AddrPort& to) override {
    {
      std::lock_guard lk(mu_);
      sent_.emplace_back(p.begin(), p.end());
      if (drop_) return {};
    }
    return inner_->Send(p, to);
  }
  // Batches go through the inner bind as batches (its sendmmsg).
  Error SendBatch(std::span<const std::span<uint8_t>> msgs, const net::AddrPort& to) override {
    {
      std::lock_guard lk(mu_);
      for (const auto& p : msgs) sent_.emplace_back(p.begin(), p.end());
      if (drop_) return {};
    }
    return inner_->SendBatch(msgs, to);
  }
  Error Close() override { return inner_->Close(); }
  uint16_t ListenPort() const override { return inner_->ListenPort(); }
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  size_t CountOf(uint32_t type) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& s : sent_)
      if (s.size() >= 4 && s[0] == type) ++n;
    return n;
  }
  void Drop(bool on) {
    std::lock_guard lk(mu_);
    drop_ = on;
  }

 private:
  BindPtr inner_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
  bool drop_ = false;
};

struct Side {
  std::shared_ptr<QueueTun> tun = std::make_shared<QueueTun>();
  std::shared_ptr<Tap> bind;
  std::shared_ptr<FakeClock> clock;
  DevicePtr device;
  Key priv = NewPrivateKey();
  Key pub = PublicKeyOf(priv);
  uint16_t Port() const { return bind->ListenPort(); }
};

Side MakeSide(bool fake_clock, int under_load_after = 128, bool amnezia = false) {
  Side s;
  auto udp = UDPBind::Listen(*net::AddrPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(udp.ok());
  s.bind = std::make_shared<Tap>(*udp);
  DeviceOptions o;
  o.Tun = s.tun;
  o.Bind = s.bind;
  if (fake_clock) s.clock = std::make_shared<FakeClock>();
  o.Clock = s.clock;
  o.UnderLoadAfter = under_load_after;
  o.Amnezia = amnezia;
  auto d = Device::New(o);
  EXPECT_TRUE(d.ok());
  s.device = *d;
  return s;
}

const std::array<uint8_t, 4> kClientIP{10, 7, 0, 2}, kServerIP{10, 7, 0, 1};

// Client a dials server b: a's peer is b at its port (all addresses), b's peer a (10.7.0.2/32).
void Pair(Side& a, Side& b, const std::string& psk = "", const std::string& device_keys = "") {
  std::string pskLine = psk.empty() ? "" : "preshared_key=" + psk + "\n";
  ASSERT_FALSE(a.device->IpcSet("private_key=" + HexKey(a.priv) + "\n" + device_keys +
                                "public_key=" + HexKey(b.pub) + "\n" + pskLine +
                                Format("endpoint=127.0.0.1:%d\n", b.Port()) +
                                "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
  ASSERT_FALSE(b.device->IpcSet("private_key=" + HexKey(b.priv) + "\n" + device_keys +
                                "public_key=" + HexKey(a.pub) + "\n" + pskLine +
                                "allowed_ip=10.7.0.2/32\n"));
  ASSERT_FALSE(a.device->Up());
  ASSERT_FALSE(b.device->Up());
}

std::vector<uint8_t> Payload(const std::string& s) { return {s.begin(), s.end()}; }

TEST(WireGuardDevice, BothRolesWithAndWithoutPresharedKey) {
  for (bool psk : {false, true}) {
    SCOPED_TRACE(psk ? "pre-shared key" : "no pre-shared key");
    Side a = MakeSide(false), b = MakeSide(false);
    Pair(a, b, psk ? HexKey(NewPrivateKey()) : "");
    auto request = Udp4(kClientIP, kServerIP, Payload("ping"));
    a.tun->Inject(request);
    EXPECT_EQ(b.tun->Got(), request);
    // The responder sends on the session once the initiator did (its keep-alive or data).
    auto reply = Udp4(kServerIP, kClientIP, Payload(std::string(1000, 'r')));
    b.tun->Inject(reply);
    EXPECT_EQ(a.tun->Got(), reply);
    // Padding: every transport message is a multiple of 16 past its header and tag.
    for (auto& m : a.bind->Sent())
      if (m[0] == kTransport) EXPECT_EQ((m.size() - kMinTransportSize) % 16, 0u);
    EXPECT_EQ(a.bind->CountOf(kInitiation), 1u);
    EXPECT_EQ(b.bind->CountOf(kResponse), 1u);
    const std::string got = a.device->IpcGet();
    EXPECT_NE(got.find("public_key=" + HexKey(b.pub)), std::string::npos) << got;
    EXPECT_NE(got.find("allowed_ip=0.0.0.0/0\nallowed_ip=::/0"), std::string::npos) << got;
    EXPECT_EQ(got.find("last_handshake_time_sec=0\n"), std::string::npos) << got;
    a.device->Close();
    b.device->Close();
  }
}

TEST(WireGuardDevice, WrongPresharedKeyOrServerKeyNeverConnects) {
  Side a = MakeSide(false), b = MakeSide(false);
  ASSERT_FALSE(a.device->IpcSet("private_key=" + HexKey(a.priv) + "\npublic_key=" + HexKey(b.pub) +
                                "\npreshared_key=" + HexKey(NewPrivateKey()) +
                                Format("\nendpoint=127.0.0.1:%d\n", b.Port()) +
                                "allowed_ip=0.0.0.0/0\n"));
  ASSERT_FALSE(b.device->IpcSet("private_key=" + HexKey(b.priv) + "\npublic_key=" + HexKey(a.pub) +
                                "\npreshared_key=" + HexKey(NewPrivateKey()) +
                                "\nallowed_ip=10.7.0.2/32\n"));
  ASSERT_FALSE(a.device->Up());
  ASSERT_FALSE(b.device->Up());
  a.tun->Inject(Udp4(kClientIP, kServerIP, Payload("x")));
  EXPECT_TRUE(b.tun->Got(seconds(1)).empty());
  // The responder answered (it cannot tell the key), the initiator refused the answer.
  EXPECT_EQ(b.bind->CountOf(kResponse), 1u);
  EXPECT_EQ(a.bind->CountOf(kTransport), 0u);
  a.device->Close();
  b.device->Close();
}

TEST(WireGuardDevice, SourceCheckAndReplays) {
  Side a = MakeSide(false), b = MakeSide(false);
  Pair(a, b);
  auto request = Udp4(kClientIP, kServerIP, Payload("first"));
  a.tun->Inject(request);
  ASSERT_EQ(b.tun->Got(), request);
  // A source outside the sender's allowed IPs is dropped.
  a.tun->Inject(Udp4({10, 7, 0, 9}, kServerIP, Payload("spoofed")));
  a.tun->Inject(Udp4(kClientIP, kServerIP, Payload("second")));
  auto next = b.tun->Got();
  EXPECT_EQ(std::string(next.begin() + 28, next.end()), "second");
  // A transport message handed in again is taken once only.
  std::vector<uint8_t> last;
  for (auto& m : a.bind->Sent())
    if (m[0] == kTransport && m.size() > kMinTransportSize) last = m;
  ASSERT_FALSE(last.empty());
  b.device->ReceiveDatagram(last, *net::AddrPort::Parse(Format("127.0.0.1:%d", a.Port())));
  EXPECT_TRUE(b.tun->Got(milliseconds(300)).empty());
  a.device->Close();
  b.device->Close();
}

TEST(WireGuardDevice, ReplayFilterWindow) {
  ReplayFilter f;
  constexpr uint64_t kLimit = kRejectAfterMessages;
  EXPECT_TRUE(f.Accept(0, kLimit));
  EXPECT_FALSE(f.Accept(0, kLimit));
  EXPECT_TRUE(f.Accept(5000, kLimit));
  // Late by less than the window: taken once; further back: refused.
  EXPECT_TRUE(f.Accept(5000 - 2000, kLimit));
  EXPECT_FALSE(f.Accept(5000 - 2000, kLimit));
  EXPECT_TRUE(f.Accept(1, kLimit));
  EXPECT_TRUE(f.Accept(100000, kLimit));
  EXPECT_FALSE(f.Accept(100000 - ReplayFilter::kWindow - 1, kLimit));
  EXPECT_TRUE(f.Accept(100000 - ReplayFilter::kWindow, kLimit));
  // Every counter of a run out of order, each once.
  ReplayFilter g;
  for (uint64_t i = 0; i < 10000; i += 2) EXPECT_TRUE(g.Accept(i, kLimit));
  for (uint64_t i = 9999; i > 9999 - 4000; i -= 2) EXPECT_TRUE(g.Accept(i, kLimit)) << i;
  for (uint64_t i = 9999; i > 9999 - 4000; i -= 2) EXPECT_FALSE(g.Accept(i, kLimit)) << i;
  EXPECT_FALSE(g.Accept(kLimit, kLimit));
}

// The peer's last handshake in wall-clock seconds, as the configuration text reports it.
int64_t LastHandshakeSec(Device& d) {
  const std::string got = d.IpcGet();
  const std::string key = "last_handshake_time_sec=";
  const size_t at = got.find(key);
  return at == std::string::npos ? 0 : std::stoll(got.substr(at + key.size()));
}

TEST(WireGuardDevice, TimersOnTheTestClock) {
  // Both on test clocks, moved together (the responder refuses initiations of one peer that
  // come faster than one per 20 ms).
  Side a = MakeSide(true), b = MakeSide(true);
  Pair(a, b);
  a.tun->Inject(Udp4(kClientIP, kServerIP, Payload("hello")));
  ASSERT_FALSE(b.tun->Got().empty());
  // Data received and nothing sent for 10 s: a keep-alive.
  b.tun->Inject(Udp4(kServerIP, kClientIP, Payload("data")));
  ASSERT_FALSE(a.tun->Got().empty());
  const size_t before = a.bind->CountOf(kTransport);
  const int64_t first_handshake = LastHandshakeSec(*a.device);
  a.clock->Advance(seconds(11));
  b.clock->Advance(seconds(11));
  a.device->Tick();
  EXPECT_EQ(a.bind->CountOf(kTransport), before + 1);
  // Past REKEY_AFTER_TIME the next packet starts a new handshake; traffic goes on.
  a.clock->Advance(seconds(115));
  b.clock->Advance(seconds(115));
  a.tun->Inject(Udp4(kClientIP, kServerIP, Payload("after rekey time")));
  ASSERT_FALSE(b.tun->Got().empty());
  EXPECT_TRUE(torvane::testing::Eventually([&] { return a.bind->CountOf(kInitiation) >= 2; }));
  EXPECT_TRUE(torvane::testing::Eventually([&] { return b.bind->CountOf(kResponse) >= 2; }));
  // The response sent is not yet the response taken: a session derived after the clock moves
  // on below would be new then, and "lost" would go out on it without a handshake.
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return LastHandshakeSec(*a.device) >= first_handshake + 115; }));
  // Nor is the session taken the response handled: its handler ends by sending what is staged,
  // or a keep-alive. Run late, past the clock's jump below, it would find "lost" staged and
  // start a handshake afresh in the middle of the retries counted there. The device handles
  // what it receives in order, so a packet from b seen through a's tunnel means it is done.
  b.tun->Inject(Udp4(kServerIP, kClientIP, Payload("after the response")));
  ASSERT_FALSE(a.tun->Got().empty());
  a.tun->Inject(Udp4(kClientIP, kServerIP, Payload("on the new keys")));
  ASSERT_FALSE(b.tun->Got().empty());
  // A server gone silent: the handshake is sent again every 5 s (and a jitter), then given up.
  a.bind->Drop(true);
  a.clock->Advance(seconds(200));
  // Counted before the packet that starts the handshake: its initiation may go out at once.
  const size_t before_loss = a.bind->CountOf(kInitiation);
  a.tun->Inject(Udp4(kClientIP, kServerIP, Payload("lost")));
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return a.bind->CountOf(kInitiation) >= before_loss + 1; }));
  for (int i = 0; i < 30; ++i) {
    a.clock->Advance(seconds(6));
    a.device->Tick();
  }
  // The first and 19 more; when the new-handshake timer of the data sent before (15 s
  // without an answer) was still armed, it started the count once more with the first of them.
  const size_t tried = a.bind->CountOf(kInitiation) - before_loss;
  EXPECT_GE(tried, kMaxTimerHandshakes + 2u);
  EXPECT_LE(tried, kMaxTimerHandshakes + 3u);
  for (int i = 0; i < 10; ++i) {
    a.clock->Advance(seconds(6));
    a.device->Tick();
  }
  EXPECT_EQ(a.bind->CountOf(kInitiation) - before_loss, tried);
  a.device->Close();
  b.device->Close();
}

TEST(WireGuardDevice, PersistentKeepalive) {
  Side a = MakeSide(true), b = MakeSide(false);
  Pair(a, b);
  ASSERT_FALSE(
      a.device->IpcSet("public_key=" + HexKey(b.pub) + "\npersistent_keepalive_interval=25\n"));
  // Switched on: a handshake at once, then a keep-alive every 25 s of silence.
  EXPECT_TRUE(torvane::testing::Eventually([&] { return a.bind->CountOf(kTransport) >= 1; }));
  const size_t n = a.bind->CountOf(kTransport);
  a.clock->Advance(seconds(26));
  a.device->Tick();
  EXPECT_EQ(a.bind->CountOf(kTransport), n + 1);
  EXPECT_NE(a.device->IpcGet().find("persistent_keepalive_interval=25\n"), std::string::npos);
  a.device->Close();
  b.device->Close();
}

TEST(WireGuardDevice, MovedEndpointHandshakesAtOnce) {
  // A second server with b's keys does not know the session a has with b: moving a's endpoint
  // there starts a handshake at once (a's clock never moves, so no timer sends it), and the
  // traffic follows.
  Side a = MakeSide(true), b = MakeSide(false), c = MakeSide(false);
  c.priv = b.priv;
  c.pub = b.pub;
  Pair(a, b);
  auto to_b = Udp4(kClientIP, kServerIP, Payload("to b"));
  a.tun->Inject(to_b);
  ASSERT_EQ(b.tun->Got(), to_b);
  ASSERT_FALSE(c.device->IpcSet("private_key=" + HexKey(c.priv) + "\npublic_key=" + HexKey(a.pub) +
                                "\nallowed_ip=10.7.0.2/32\n"));
  ASSERT_FALSE(c.device->Up());
  const size_t before = a.bind->CountOf(kInitiation);
  const std::string move = "public_key=" + HexKey(b.pub) + "\nupdate_only=true\n" +
                           Format("endpoint=127.0.0.1:%d\n", c.Port());
  ASSERT_FALSE(a.device->IpcSet(move));
  auto to_c = Udp4(kClientIP, kServerIP, Payload("to c"));
  a.tun->Inject(to_c);
  EXPECT_EQ(c.tun->Got(), to_c);
  EXPECT_EQ(a.bind->CountOf(kInitiation), before + 1);
  // The same endpoint again moves nothing.
  ASSERT_FALSE(a.device->IpcSet(move));
  a.tun->Inject(to_c);
  EXPECT_EQ(c.tun->Got(), to_c);
  EXPECT_EQ(a.bind->CountOf(kInitiation), before + 1);
  for (Side* s : {&a, &b, &c}) s->device->Close();
}

TEST(WireGuardDevice, CookieReplyUnderLoad) {
  // The responder is under load from the first handshake: it answers with a cookie, the
  // initiator's next initiation carries mac2 and succeeds.
  Side a = MakeSide(true), b = MakeSide(false, 0);
  Pair(a, b);
  a.tun->Inject(Udp4(kClientIP, kServerIP, Payload("through the cookie")));
  EXPECT_TRUE(torvane::testing::Eventually([&] { return b.bind->CountOf(kCookieReply) == 1; }));
  EXPECT_EQ(b.bind->CountOf(kResponse), 0u);
  // The retransmission carries mac2 once the cookie reply has been taken in (its receive
  // task may still be on it: a retransmission before that is answered with another cookie).
  std::vector<uint8_t> got;
  for (int i = 0; i < 5 && got.empty(); ++i) {
    a.clock->Advance(seconds(6));
    a.device->Tick();
    got = b.tun->Got(seconds(3));
  }
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(b.bind->CountOf(kResponse), 1u);
  std::vector<std::vector<uint8_t>> initiations;
  for (auto& m : a.bind->Sent())
    if (m[0] == kInitiation) initiations.push_back(m);
  ASSERT_GE(initiations.size(), 2u);
  const std::vector<uint8_t> zeros(16, 0);
  EXPECT_EQ(std::vector<uint8_t>(initiations[0].end() - 16, initiations[0].end()), zeros);
  EXPECT_NE(std::vector<uint8_t>(initiations.back().end() - 16, initiations.back().end()), zeros);
  a.device->Close();
  b.device->Close();
}

uint32_t U32At(const std::vector<uint8_t>& m, size_t at) {
  return uint32_t(m[at]) | uint32_t(m[at + 1]) << 8 | uint32_t(m[at + 2]) << 16 |
         uint32_t(m[at + 3]) << 24;
}

TEST(WireGuardDevice, AmneziaShapesEveryMessage) {
  // Every key family: the junk train, prefixes, header ranges, a signature packet, and the
  // inert keys of older descriptions.
  const std::string keys =
      "jc=4\njmin=40\njmax=70\ns1=15\ns2=23\ns3=9\ns4=6\nh1=1000-1999\nh2=2000-2999\n"
      "h3=3000\nh4=4000-4999\ni1=<b 0xc0ffee><c><t><r 5>\ni2=<rc 4><rd 3>\nj1=<r 2>\nitime=60\n";
  Side a = MakeSide(false, 128, true), b = MakeSide(false, 0, true);
  Pair(a, b, "", keys);
  auto request = Udp4(kClientIP, kServerIP, Payload("shaped"));
  a.tun->Inject(request);
  // b is under load: a cookie reply first, then the handshake goes through with mac2.
  EXPECT_EQ(b.tun->Got(seconds(20)), request);
  auto reply = Udp4(kServerIP, kClientIP, Payload("back"));
  b.tun->Inject(reply);
  EXPECT_EQ(a.tun->Got(), reply);
  auto sent = a.bind->Sent();
  ASSERT_GE(sent.size(), 8u);
  // i1 (3 + 4 + 4 + 5 bytes), i2 (7 letters and digits), four junk datagrams, the initiation.
  EXPECT_EQ(sent[0].size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 3),
            (std::vector<uint8_t>{0xc0, 0xff, 0xee}));
  ASSERT_EQ(sent[1].size(), 7u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isalpha(sent[1][i])) << i;
  for (int i = 4; i < 7; ++i) EXPECT_TRUE(std::isdigit(sent[1][i])) << i;
  for (int i = 2; i < 6; ++i) {
    EXPECT_GE(sent[i].size(), 40u);
    EXPECT_LE(sent[i].size(), 70u);
  }
  ASSERT_EQ(sent[6].size(), 15u + kInitiationSize);
  EXPECT_GE(U32At(sent[6], 15), 1000u);
  EXPECT_LE(U32At(sent[6], 15), 1999u);
  size_t transports = 0;
  for (auto& m : a.bind->Sent())
    if (m.size() >= 6 + kMinTransportSize && m.size() != 15 + kInitiationSize &&
        U32At(m, 6) >= 4000 && U32At(m, 6) <= 4999) {
      EXPECT_EQ((m.size() - 6 - kMinTransportSize) % 16, 0u);
      ++transports;
    }
  EXPECT_GE(transports, 1u);
  size_t cookies = 0, responses = 0;
  for (auto& m : b.bind->Sent()) {
    if (m.size() == 9 + kCookieReplySize && U32At(m, 9) == 3000) ++cookies;
    if (m.size() == 23 + kResponseSize && U32At(m, 23) >= 2000 && U32At(m, 23) <= 2999) ++responses;
  }
  EXPECT_GE(cookies, 1u);
  EXPECT_EQ(responses, 1u);
  // A plain WireGuard message means nothing to a shaped device.
  EXPECT_NE(a.device->IpcGet().find("h1=1000-1999\n"), std::string::npos);
  a.device->Close();
  b.device->Close();
}

TEST(WireGuardDevice, SignaturePacketTags) {
  struct Case {
    const char* text;
    size_t size;
    std::string error;
  } cases[] = {
      {"<b 0x0102><c><t>", 10, ""},
      {"<r 12><rc 3><rd 1>", 16, ""},
      {"<b 0x01", 0, "signature packet: unclosed tag"},
      {"<b 0x123>", 0, "signature packet: odd hex in <b>"},
      {"<b 12>", 0, "signature packet: <b> takes 0x and hex digits"},
      {"<r>", 0, "signature packet: <r> takes a length"},
      {"<x 1>", 0, "signature packet: unknown tag <x>"},
      {"junk", 0, "signature packet: '<' expected"},
      {"<c 4>", 0, "signature packet: <c> takes nothing"},
  };
  for (const Case& c : cases) {
    auto p = ParseSignaturePacket(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.text << p.error().Text();
    EXPECT_EQ(ExpandSignaturePacket(*p, 0x01020304, 0x0a0b0c0d).size(), c.size) << c.text;
  }
  auto p = ParseSignaturePacket("<b 0xAB><c><t>");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ExpandSignaturePacket(*p, 0x01020304, 0x0a0b0c0d),
            (std::vector<uint8_t>{0xab, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
  // Overlapping header ranges are refused.
  Side s = MakeSide(false, 128, true);
  EXPECT_EQ(s.device->IpcSet("h1=10-20\nh2=15\n").Text(), "IpcSet: h1 and h2 overlap");
  s.device->Close();
}

TEST(WireGuardDevice, IpcSetRefusals) {
  Side s = MakeSide(false);
  const std::string peer = "public_key=" + HexKey(NewPrivateKey()) + "\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"private_key=zz\n", "IpcSet line 1: invalid value for private_key"},
      {"listen_port=70000\n", "IpcSet line 1: invalid value for listen_port"},
      {"bogus=1\n", "IpcSet line 1: unknown device key bogus"},
      {"jc=3\n", "IpcSet line 1: unknown device key jc"},
      {peer + "endpoint=example.com:51820\n", "IpcSet line 2: invalid value for endpoint"},
      {peer + "allowed_ip=10.0.0.0/33\n", "IpcSet line 2: invalid value for allowed_ip"},
      {peer + "protocol_version=2\n", "IpcSet line 2: invalid value for protocol_version"},
      {peer + "persistent_keepalive_interval=-1\n",
       "IpcSet line 2: invalid value for persistent_keepalive_interval"},
      {peer + "remove=yes\n", "IpcSet line 2: invalid value for remove"},
      {peer + "colour=red\n", "IpcSet line 2: unknown peer key colour"},
      {"no equals sign\n", "IpcSet line 1: line without '=' after 0"},
  };
  for (const Case& c : cases) {
    Error e = s.device->IpcSet(c.text);
    EXPECT_EQ(e.Text(), c.error) << c.text;
  }
  // update_only leaves an unknown peer out; remove takes one away; replace_allowed_ips.
  const Key k = NewPrivateKey();
  ASSERT_FALSE(
      s.device->IpcSet("public_key=" + HexKey(k) + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"));
  EXPECT_EQ(s.device->IpcGet().find(HexKey(k)), std::string::npos);
  ASSERT_FALSE(s.device->IpcSet("public_key=" + HexKey(k) + "\nallowed_ip=10.1.0.0/16\n"));
  ASSERT_FALSE(s.device->IpcSet("public_key=" + HexKey(k) +
                                "\nupdate_only=true\nendpoint=1.2.3.4:5\n"
                                "replace_allowed_ips=true\nallowed_ip=10.2.0.0/16\n"));
  std::string got = s.device->IpcGet();
  EXPECT_NE(got.find("endpoint=1.2.3.4:5\n"), std::string::npos) << got;
  EXPECT_NE(got.find("allowed_ip=10.2.0.0/16\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("allowed_ip=10.1.0.0/16\n"), std::string::npos) << got;
  ASSERT_FALSE(s.device->IpcSet("public_key=" + HexKey(k) + "\nremove=true\n"));
  EXPECT_EQ(s.device->IpcGet().find(HexKey(k)), std::string::npos);
  s.device->Close();
}

}  // namespace
}  // namespace torvane::transport::wireguard::device_test
