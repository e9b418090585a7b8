// The user-space stack over an in-memory adapter. The applications' side is a second interface
// of the same user-space service (addresses in 10.9/16): its TCP connections dial foreign
// addresses, their packets go into the adapter, and what the stack writes back is fed to it.
// UDP is played with hand-built datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/common/encoding/format.h"
#include "core/common/net/conntest/conntest.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tunstack/lwip.h"
#include "core/component/tunstack/packet.h"
#include "core/component/tunstack/stack.h"
#include "testing/wait.h"

namespace torvane::tunstack::userspace_test {
namespace {

net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

class PipeTun final : public platform::TunDevice {
 public:
  net::IoResult Read(std::span<uint8_t> p) override {
    auto v = in.Recv();
    if (!v) return {0, errors::NetClosing};
    size_t n = std::min(p.size(), v->size());
    std::copy_n(v->begin(), n, p.begin());
    return {n, {}};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    out.TrySend(std::vector<uint8_t>(p.begin(), p.end()));
    return {p.size(), {}};
  }
  Error Close() override {
    in.Close();
    out.Close();
    return {};
  }
  const std::string& Name() const override { return name_; }
  int Index() const override { return 1; }

  Chan<std::vector<uint8_t>> in{8192}, out{8192};

 private:
  std::string name_ = "mem1";
};

// What the stack hands over; TCP connections go to a channel for the test to play with, UDP
// flows echo.
struct Taker final : Handler {
  Chan<std::pair<net::ConnPtr, Flow>> conns{4096};
  std::mutex mu;
  std::vector<Flow> udp;
  std::atomic<int> udp_ended{0};
  std::atomic<bool> echo_tcp{false};

  void NewConnection(net::ConnPtr conn, const Flow& f) override {
    if (echo_tcp.load()) {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        auto r = conn->Read(buf);
        if (r.n && conn->Write(std::span(buf).first(r.n)).err) break;
        if (r.err) break;
      }
      conn->CloseWrite();
      // Waits for the application's end of the stream before the connection goes.
      while (!conn->Read(buf).err) {
      }
      return;
    }
    // The test owns it: this task waits until the test is done with it.
    auto done = std::make_shared<Chan<int>>(1);
    conns.Send({std::make_shared<Owned>(conn, done), f});
    done->Recv();
  }
  void NewPacketConnection(net::PacketConnPtr conn, const Flow& f) override {
    {
      std::lock_guard lk(mu);
      udp.push_back(f);
    }
    std::vector<uint8_t> buf(65536);
    net::Addr from;
    for (;;) {
      auto r = conn->ReadFrom(buf, from);
      if (r.err) break;
      conn->WriteTo(std::span(buf).first(r.n), from);
    }
    ++udp_ended;
  }
  bool EchoLocally(std::string_view, const Flow&) override { return true; }

  // A connection whose Close lets the handler's task end.
  struct Owned final : net::Conn {
    Owned(net::ConnPtr c, std::shared_ptr<Chan<int>> d) : c(std::move(c)), done(std::move(d)) {}
    ~Owned() override { done->TrySend(1); }
    net::IoResult Read(std::span<uint8_t> p) override { return c->Read(p); }
    net::IoResult Write(std::span<const uint8_t> p) override { return c->Write(p); }
    Error Close() override {
      done->TrySend(1);
      return c->Close();
    }
    net::Addr LocalAddr() const override { return c->LocalAddr(); }
    net::Addr RemoteAddr() const override { return c->RemoteAddr(); }
    Error SetDeadline(TimePoint t) override { return c->SetDeadline(t); }
    Error SetReadDeadline(TimePoint t) override { return c->SetReadDeadline(t); }
    Error SetWriteDeadline(TimePoint t) override { return c->SetWriteDeadline(t); }
    Error WaitReadable() override { return c->WaitReadable(); }
    bool CanCloseWrite() const override { return true; }
    Error CloseWrite() override { return c->CloseWrite(); }
    net::ConnPtr c;
    std::shared_ptr<Chan<int>> done;
  };
};

struct Fixture {
  std::shared_ptr<PipeTun> tun = std::make_shared<PipeTun>();
  std::shared_ptr<Taker> taker = std::make_shared<Taker>();
  StackPtr stack;
  lwip::NetifPtr apps;
  std::shared_ptr<WaitGroup> pump = std::make_shared<WaitGroup>();

  explicit Fixture(const char* name = "lwip", Duration udp_timeout = std::chrono::seconds(300),
                   bool ein = false) {
    // Fixtures may overlap (the conformance suite makes a second pair before the first goes):
    // each gets addresses of its own, since the service holds one interface per address.
    static std::atomic<int> serial{0};
    int k = serial++ % 250;
    Options o;
    o.Device = tun;
    o.Inet4Address = {*net::Prefix::Parse(Format("198.18.%d.1/30", k))};
    o.Inet6Address = {*net::Prefix::Parse(Format("fdfe:dcba:%x::1/126", k))};
    // Larger than what the library offers in its SYN: the stack offers the adapter's size.
    o.MTU = 9000;
    o.Handler = taker;
    o.UDPTimeout = udp_timeout;
    o.EndpointIndependentNat = ein;
    stack = *NewStack(name, o);
    Error e = stack->Start();
    EXPECT_FALSE(e) << e.Text();
    lwip::NetifConfig c;
    c.Name = "apps";
    c.Inet4 = *net::Prefix::Parse(Format("10.9.%d.1/24", k));
    c.Inet6 = *net::Prefix::Parse(Format("fd09:%x::1/64", k));
    auto t = tun;
    c.Output = [t](std::vector<uint8_t>& b) { t->in.TrySend(std::move(b)); };
    auto n = lwip::Join(c);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    apps = *n;
  }
  // Feeds what the stack writes to the applications' interface.
  void PumpToApps() {
    pump->Add();
    StartTask("test pump", [t = tun, a = apps, wg = pump] {
      while (auto b = t->out.Recv()) a->Input(*b);
      wg->Done();
    });
  }
  ~Fixture() {
    stack->Close();
    tun->Close();
    EXPECT_TRUE(stack->Wait(Now() + std::chrono::seconds(2)));
    EXPECT_TRUE(pump->WaitUntil(Now() + std::chrono::seconds(2)));
    apps->Close();
  }
  // An application's connection and the handler's end of it.
  std::pair<net::ConnPtr, std::pair<net::ConnPtr, Flow>> Connect(const char* dst) {
    auto c = apps->DialTCP(AP(dst), Now() + std::chrono::seconds(5));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return {};
    auto got = taker->conns.RecvUntil(Now() + std::chrono::seconds(5));
    EXPECT_TRUE(got);
    if (!got) return {};
    return {*c, *got};
  }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  return net::conntest::detail::Pattern(n, seed);
}

TEST(TunUserSpaceStack, TCPBothWaysWithTheOriginalAddresses) {
  for (const char* dst : {"203.0.113.9:443", "[2001:db8::7]:80"}) {
    SCOPED_TRACE(dst);
    Fixture f;
    f.PumpToApps();
    auto [app, srv] = f.Connect(dst);
    ASSERT_TRUE(app);
    const Flow& flow = srv.second;
    EXPECT_EQ(flow.Destination, AP(dst));
    EXPECT_EQ(flow.Source.Addr(), app->LocalAddr().AddrPort().Addr());
    EXPECT_EQ(flow.Source.Port(), app->LocalAddr().AddrPort().Port());
    // Large writes both ways at once, then each end finishes and the other sees EOF.
    auto up = Bytes(3 << 20, 1), down = Bytes(2 << 20, 2);
    auto w1 = std::async(std::launch::async, [&, c = app] {
      EXPECT_FALSE(c->Write(up).err);
      EXPECT_FALSE(c->CloseWrite());
    });
    auto w2 = std::async(std::launch::async, [&, c = srv.first] {
      EXPECT_FALSE(c->Write(down).err);
      EXPECT_FALSE(c->CloseWrite());
    });
    auto [got_up, e1] = net::conntest::detail::ReadToEnd(*srv.first);
    auto [got_down, e2] = net::conntest::detail::ReadToEnd(*app);
    w1.get(), w2.get();
    EXPECT_TRUE(Is(e1, errors::EOF_)) << e1.Text();
    EXPECT_TRUE(Is(e2, errors::EOF_)) << e2.Text();
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    app->Close();
    srv.first->Close();
  }
}

TEST(TunUserSpaceStack, ManyFlowsEchoAtOnce) {
  Fixture f;
  f.taker->echo_tcp = true;
  f.PumpToApps();
  constexpr int kFlows = 300;
  std::atomic<int> good{0};
  WaitGroup wg;
  for (int i = 0; i < kFlows; ++i) {
    wg.Add();
    StartTask("test flow", [&, i] {
      std::string dst = "203.0.113." + std::to_string(1 + i % 200) + ":" + std::to_string(80 + i);
      auto c = f.apps->DialTCP(AP(dst.c_str()), Now() + std::chrono::seconds(20));
      if (c.ok()) {
        auto data = Bytes(20000 + i, static_cast<uint8_t>(i));
        (*c)->Write(data);
        (*c)->CloseWrite();
        auto [back, err] = net::conntest::detail::ReadToEnd(**c);
        if (back == data && Is(err, errors::EOF_)) ++good;
        (*c)->Close();
      }
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(Now() + std::chrono::seconds(60)));
  EXPECT_EQ(good.load(), kFlows);
}

// A reader that does not read holds the sender back: what the sender gets rid of is bounded by
// the windows and buffers on the way, however long it keeps trying; nothing is lost once the
// reader reads.
TEST(TunUserSpaceStack, SlowReaderBoundsWhatIsBuffered) {
  for (bool app_sends : {true, false}) {
    SCOPED_TRACE(app_sends ? "the application sends" : "the handler sends");
    Fixture f;
    f.PumpToApps();
    auto [app, srv] = f.Connect("203.0.113.9:80");
    ASSERT_TRUE(app);
    net::ConnPtr sender = app_sends ? app : srv.first, reader = app_sends ? srv.first : app;
    auto chunk = Bytes(64 << 10, 3);
    size_t sent = 0;
    sender->SetWriteDeadline(Now() + std::chrono::milliseconds(500));
    for (int i = 0; i < 200; ++i) {
      auto r = sender->Write(chunk);
      sent += r.n;
      if (r.err) {
        EXPECT_TRUE(Is(r.err, errors::Timeout)) << r.err.Text();
        break;
      }
    }
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, size_t{1} << 20) << "the sender was never held back";
    sender->SetWriteDeadline(kNoDeadline);
    sender->CloseWrite();
    auto [got, err] = net::conntest::detail::ReadToEnd(*reader);
    EXPECT_EQ(got.size(), sent);
    app->Close();
    srv.first->Close();
  }
}

// Resets map to errors (never to a clean end) both ways; Close with nothing unread ends the
// stream cleanly.
TEST(TunUserSpaceStack, ResetAndCloseBothWays) {
  struct Case {
    const char* name;
    bool app_closes;
    bool leave_unread;  // the closer has received bytes it did not read
  };
  for (const Case& c : std::vector<Case>{{"application resets", true, true},
                                         {"handler resets", false, true},
                                         {"application closes", true, false},
                                         {"handler closes", false, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.PumpToApps();
    auto [app, srv] = f.Connect("203.0.113.9:80");
    ASSERT_TRUE(app);
    net::ConnPtr closer = c.app_closes ? app : srv.first, other = c.app_closes ? srv.first : app;
    if (c.leave_unread) {
      ASSERT_FALSE(other->Write(Bytes(1000, 4)).err);
      // Until the bytes are in the closer's stack, unread.
      ASSERT_FALSE(closer->WaitReadable());
    }
    closer->Close();
    other->SetReadDeadline(Now() + std::chrono::seconds(5));
    auto [got, err] = net::conntest::detail::ReadToEnd(*other);
    if (c.leave_unread) {
      EXPECT_EQ(ErrnoOf(err), ECONNRESET) << err.Text();
    } else {
      EXPECT_TRUE(Is(err, errors::EOF_)) << err.Text();
    }
    other->Close();
  }
}

TEST(TunUserSpaceStack, UDPFlowsRepliesEndpointIndependenceAndTimeout) {
  for (bool ein : {false, true}) {
    SCOPED_TRACE(ein ? "endpoint-independent" : "per destination");
    Fixture f("lwip", std::chrono::milliseconds(400), ein);
    std::vector<uint8_t> hello = {'h', 'i'};
    f.tun->in.Send(*BuildUDP(AP("198.18.0.1:5000"), AP("203.0.113.9:53"), hello));
    f.tun->in.Send(*BuildUDP(AP("198.18.0.1:5000"), AP("203.0.113.9:53"), hello));
    f.tun->in.Send(*BuildUDP(AP("198.18.0.1:5000"), AP("203.0.113.10:7"), hello));
    f.tun->in.Send(*BuildUDP(AP("[fdfe:dcba:9876::1]:5000"), AP("[2001:db8::1]:7"), hello));
    // A datagram whose checksum is wrong is dropped by the stack.
    auto bad = *BuildUDP(AP("198.18.0.1:5001"), AP("203.0.113.9:53"), hello);
    bad.back() ^= 0xff;
    f.tun->in.Send(std::move(bad));
    std::multiset<std::string> from;
    for (int i = 0; i < 4; ++i) {
      auto v = f.tun->out.RecvUntil(Now() + std::chrono::seconds(2));
      ASSERT_TRUE(v) << i;
      auto p = Parse(*v);
      ASSERT_TRUE(p);
      EXPECT_EQ(TransportChecksum(*v, *p), 0);
      EXPECT_EQ(p->DstPort, 5000);
      EXPECT_EQ(std::string(v->end() - 2, v->end()), "hi");
      from.insert(p->Source().String());
    }
    EXPECT_EQ(from, (std::multiset<std::string>{"203.0.113.9:53", "203.0.113.9:53",
                                                "203.0.113.10:7", "[2001:db8::1]:7"}));
    EXPECT_FALSE(f.tun->out.RecvUntil(Now() + std::chrono::milliseconds(100)));
    {
      std::lock_guard lk(f.taker->mu);
      EXPECT_EQ(f.taker->udp.size(), ein ? 2u : 3u);
    }
    // Idle flows end after the time-out.
    torvane::testing::Eventually([&] { return f.taker->udp_ended.load() >= (ein ? 2 : 3); });
    EXPECT_EQ(f.taker->udp_ended.load(), ein ? 2 : 3);
  }
}

// IPv4 fragments of a datagram larger than the MTU are put back together; fragments that
// never complete are dropped.
TEST(TunUserSpaceStack, FragmentedDatagramReassembled) {
  Fixture f;
  auto payload = Bytes(3000, 5);
  auto whole = *BuildUDP(AP("198.18.0.1:6000"), AP("203.0.113.9:7"), payload);
  // Split after the IP header into 1480- and 1528-byte pieces (offsets in 8-byte units).
  auto frag = [&](size_t off, size_t len, bool more) {
    std::vector<uint8_t> b(whole.begin(), whole.begin() + 20);
    b.insert(b.end(), whole.begin() + 20 + static_cast<std::ptrdiff_t>(off),
             whole.begin() + 20 + static_cast<std::ptrdiff_t>(off + len));
    size_t total = b.size();
    b[2] = static_cast<uint8_t>(total >> 8), b[3] = static_cast<uint8_t>(total);
    uint16_t fo = static_cast<uint16_t>(off / 8) | (more ? 0x2000 : 0);
    b[4] = 0x12, b[5] = 0x34;
    b[6] = static_cast<uint8_t>(fo >> 8), b[7] = static_cast<uint8_t>(fo);
    b[10] = b[11] = 0;
    uint16_t c = Checksum({b.data(), 20});
    b[10] = static_cast<uint8_t>(c >> 8), b[11] = static_cast<uint8_t>(c);
    return b;
  };
  size_t body = whole.size() - 20;
  f.tun->in.Send(frag(1480, body - 1480, false));  // out of order
  f.tun->in.Send(frag(0, 1480, true));
  auto v = f.tun->out.RecvUntil(Now() + std::chrono::seconds(2));
  ASSERT_TRUE(v);
  auto p = Parse(*v);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PayloadLength, payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), v->begin() + p->PayloadOffset));
  // A lone first fragment gives nothing.
  f.tun->in.Send(frag(0, 1480, true));
  EXPECT_FALSE(f.tun->out.RecvUntil(Now() + std::chrono::milliseconds(100)));
}

// IPv6 fragments are put back together by the adapter's reader (the one every stack has) before
// the datagram is steered; broken sets are dropped.
TEST(TunUserSpaceStack, FragmentedIPv6DatagramReassembled) {
  {
    Fixture f;
    auto payload = Bytes(3000, 9);
    auto whole = *BuildUDP(AP("[fdfe:dcba:9876::1]:6000"), AP("[2001:db8::1]:7"), payload);
    auto frag = [&](size_t off, size_t len, bool more) {
      std::vector<uint8_t> b(whole.begin(), whole.begin() + 40);
      b[6] = 44;
      uint16_t word = static_cast<uint16_t>(off | (more ? 1 : 0));
      b.insert(b.end(), {kProtoUDP, 0, static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
                         0, 0, 0x56, 0x78});
      auto from = whole.begin() + 40 + static_cast<std::ptrdiff_t>(off);
      b.insert(b.end(), from, from + static_cast<std::ptrdiff_t>(len));
      size_t plen = b.size() - 40;
      b[4] = static_cast<uint8_t>(plen >> 8), b[5] = static_cast<uint8_t>(plen);
      return b;
    };
    size_t body = whole.size() - 40;
    f.tun->in.Send(frag(1448, body - 1448, false));  // out of order
    f.tun->in.Send(frag(0, 1448, true));
    auto v = f.tun->out.RecvUntil(Now() + std::chrono::seconds(2));
    ASSERT_TRUE(v);
    auto p = Parse(*v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Version, 6);
    EXPECT_EQ(p->Source().String(), "[2001:db8::1]:7");
    EXPECT_EQ(p->PayloadLength, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), v->begin() + p->PayloadOffset));
    // A lone first fragment and an overlapping pair give nothing.
    f.tun->in.Send(frag(0, 1448, true));
    f.tun->in.Send(frag(0, 1456, true));
    f.tun->in.Send(frag(1448, body - 1448, false));
    EXPECT_FALSE(f.tun->out.RecvUntil(Now() + std::chrono::milliseconds(100)));
  }
}

TEST(TunUserSpaceStack, HostileSegmentsAndLocalEcho) {
  Fixture f;
  // Segments of unknown flows, garbage, a SYN to a listener port nobody rewrote: no answer
  // reaches anyone and the stack goes on.
  auto b = *BuildUDP(AP("198.18.0.1:1"), AP("203.0.113.9:2"), std::vector<uint8_t>(12, 0));
  b[9] = kProtoTCP;
  f.tun->in.Send(std::vector<uint8_t>(b));
  f.tun->in.Send(std::vector<uint8_t>{0x45, 0, 0, 99});
  f.tun->in.Send(std::vector<uint8_t>(60, 0x60));
  EXPECT_FALSE(f.tun->out.RecvUntil(Now() + std::chrono::milliseconds(100)));
  // An echo request is answered by the stack when the handler keeps it local.
  auto req = *BuildUDP(AP("198.18.0.1:0"), AP("203.0.113.9:0"), std::vector<uint8_t>{'p', 'i'});
  req[9] = kProtoICMP;
  req[20] = 8, req[21] = 0, req[22] = req[23] = 0;
  req[10] = req[11] = 0;
  uint16_t c = Checksum({req.data(), 20});
  req[10] = static_cast<uint8_t>(c >> 8), req[11] = static_cast<uint8_t>(c);
  f.tun->in.Send(std::move(req));
  auto v = f.tun->out.RecvUntil(Now() + std::chrono::seconds(2));
  ASSERT_TRUE(v);
  auto p = Parse(*v);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ICMPType, 0);
  EXPECT_EQ(p->Src.String(), "203.0.113.9");
}

net::conntest::ConnPair UserSpacePair() {
  // The fixture lives as long as the process' test run of this suite needs it: each pair has
  // its own.
  auto f = std::make_shared<Fixture>();
  f->PumpToApps();
  auto [app, srv] = f->Connect("203.0.113.9:80");
  // The pair's ends keep the fixture (its stack and adapter) alive.
  struct Keep final : net::Conn {
    Keep(net::ConnPtr c, std::shared_ptr<Fixture> f) : c(std::move(c)), f(std::move(f)) {}
    net::IoResult Read(std::span<uint8_t> p) override { return c->Read(p); }
    net::IoResult Write(std::span<const uint8_t> p) override { return c->Write(p); }
    Error Close() override { return c->Close(); }
    net::Addr LocalAddr() const override { return c->LocalAddr(); }
    net::Addr RemoteAddr() const override { return c->RemoteAddr(); }
    Error SetDeadline(TimePoint t) override { return c->SetDeadline(t); }
    Error SetReadDeadline(TimePoint t) override { return c->SetReadDeadline(t); }
    Error SetWriteDeadline(TimePoint t) override { return c->SetWriteDeadline(t); }
    Error WaitReadable() override { return c->WaitReadable(); }
    bool CanCloseWrite() const override { return true; }
    Error CloseWrite() override { return c->CloseWrite(); }
    net::ConnPtr c;
    std::shared_ptr<Fixture> f;
  };
  return {std::make_shared<Keep>(app, f), std::make_shared<Keep>(srv.first, f)};
}

CONN_CONFORMANCE(TunUserSpaceTcp, {.make = UserSpacePair, .buffered_at_most = 1 << 20});

}  // namespace
}  // namespace torvane::tunstack::userspace_test
