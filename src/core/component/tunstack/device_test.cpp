// The stack device with the tunnel played by pumps: what the device sends goes into a second
// interface of the user-space service (the far side: a server at 10.8.x.1), and what that one
// sends comes back through WritePacket.
#include "core/component/tunstack/device.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "core/common/encoding/format.h"
#include "core/common/net/conntest/conntest.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tunstack/lwip.h"
#include "testing/echo.h"

namespace torvane::tunstack::device_test {
namespace {

net::AddrPort AP(const std::string& s) { return *net::AddrPort::Parse(s); }
net::Prefix P(const std::string& s) { return *net::Prefix::Parse(s); }

ContextPtr Within(Duration d = seconds(10)) {
  auto [ctx, cancel] = WithTimeout(Background(), d);
  (void)cancel;
  return ctx;
}

// A device at `self` and the far side at `peer` (shared addresses allowed on both), with the
// pumps between them running.
struct Tunnel {
  DevicePtr device;
  lwip::NetifPtr far;
  std::shared_ptr<Chan<std::vector<uint8_t>>> back =
      std::make_shared<Chan<std::vector<uint8_t>>>(8192);
  std::shared_ptr<WaitGroup> pumps = std::make_shared<WaitGroup>();

  Tunnel(const std::string& self, const std::string& peer, size_t out_queue = 4096) {
    auto d = Device::New({.Name = "dev",
                          .Prefixes = {P(self), P("fd00:8::2/64")},
                          .MTU = 1500,
                          .OutQueue = out_queue});
    EXPECT_TRUE(d.ok());
    device = *d;
    Error e = device->Start();
    EXPECT_FALSE(e) << e.Text();
    lwip::NetifConfig c;
    c.Name = "far";
    c.Inet4 = P(peer);
    c.Shared = true;
    c.Output = [b = back](std::vector<uint8_t>& p) { b->TrySend(std::move(p)); };
    auto n = lwip::Join(c);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    far = *n;
  }
  // batched: the device's packets are taken with ReadPackets, a few at a time.
  void Pump(bool batched = false) {
    pumps->Add(2);
    StartTask("device out", [d = device, f = far, wg = pumps, batched] {
      std::vector<uint8_t> buf(4 * 65536);
      const std::array<std::span<uint8_t>, 4> slots{
          std::span(buf).subspan(0, 65536), std::span(buf).subspan(65536, 65536),
          std::span(buf).subspan(2 * 65536, 65536), std::span(buf).subspan(3 * 65536, 65536)};
      std::array<size_t, 4> lens{};
      for (;;) {
        if (!batched) {
          auto r = d->ReadPacket(buf);
          if (r.err) break;
          f->Input(std::span(buf).first(r.n));
          continue;
        }
        auto n = d->ReadPackets(slots, lens);
        if (!n.ok()) break;
        for (size_t i = 0; i < *n; ++i) f->Input(slots[i].first(lens[i]));
      }
      wg->Done();
    });
    StartTask("device in", [d = device, b = back, wg = pumps] {
      while (auto p = b->Recv()) d->WritePacket(*p);
      wg->Done();
    });
  }
  ~Tunnel() {
    device->Close();
    back->Close();
    EXPECT_TRUE(pumps->WaitUntil(After(seconds(5))));
    far->Close();
  }
  // An echo server on the far side's port.
  uint16_t EchoServer() {
    auto port = far->ListenTCP(false, [](net::ConnPtr conn) {
      StartTask("echo", [conn] {
        std::vector<uint8_t> buf(16384);
        for (;;) {
          auto r = conn->Read(buf);
          if (r.n && conn->Write(std::span(buf).first(r.n)).err) break;
          if (r.err) break;
        }
        conn->Close();
      });
      return lwip::Accept{.Take = true};
    });
    EXPECT_TRUE(port.ok());
    return *port;
  }
};

TEST(StackDevice, Options) {
  EXPECT_EQ(Device::New({.Prefixes = {}}).error().Text(),
            "user-space stack: the device has no address");
  EXPECT_EQ(Device::New({.Prefixes = {P("10.0.0.2/24")}, .MTU = 100}).error().Text(),
            "user-space stack: MTU 100 out of range");
  auto d = *Device::New({.Prefixes = {P("10.0.0.2/24")}});
  EXPECT_TRUE(Is(d->WritePacket(std::vector<uint8_t>(20)), errors::NetClosing));
  EXPECT_TRUE(Is(d->DialTCP(Background(), AP("10.0.0.1:80")).error(), errors::NetClosing));
  EXPECT_EQ(d->DialContext(Background(), "udp", "10.0.0.1:53").error().Text(),
            "unsupported network udp");
  EXPECT_FALSE(d->Close());
  EXPECT_TRUE(Is(d->Start(), errors::NetClosing));
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(Is(d->ReadPacket(buf).err, errors::NetClosing));
  const std::array<std::span<uint8_t>, 1> slots{std::span(buf)};
  std::array<size_t, 1> lens{};
  EXPECT_TRUE(Is(d->ReadPackets(slots, lens).error(), errors::NetClosing));
}

TEST(StackDevice, TwoDevicesShareAnAddress) {
  // Two tunnels whose servers both handed out 10.8.0.2, each far side at 10.8.0.1: each
  // connection stays on its own device.
  Tunnel a("10.8.0.2/24", "10.8.0.1/24"), b("10.8.0.2/24", "10.8.0.1/24");
  a.Pump();
  b.Pump(true);
  const uint16_t pa = a.EchoServer(), pb = b.EchoServer();
  auto ca = a.device->DialTCP(Within(), AP(Format("10.8.0.1:%d", pa)));
  auto cb = b.device->DialTCP(Within(), AP(Format("10.8.0.1:%d", pb)));
  ASSERT_TRUE(ca.ok()) << ca.error().Text();
  ASSERT_TRUE(cb.ok()) << cb.error().Text();
  EXPECT_EQ((*ca)->LocalAddr().AddrPort().Addr().String(), "10.8.0.2");
  torvane::testing::ExpectEcho(**ca, 300000, 3);
  torvane::testing::ExpectEcho(**cb, 300000, 7);
  // The other device's port is not served on this one.
  auto cross = a.device->DialTCP(Within(seconds(3)), AP(Format("10.8.0.1:%d", pb)));
  if (pb != pa) EXPECT_FALSE(cross.ok());
  (*ca)->Close();
  (*cb)->Close();
  // An interface that does not share its addresses keeps them to itself.
  lwip::NetifConfig lone;
  lone.Inet4 = P("10.8.0.2/24");
  lone.Output = [](std::vector<uint8_t>&) {};
  EXPECT_FALSE(lwip::Join(lone).ok());
}

TEST(StackDevice, UDPBothWays) {
  Tunnel t("10.8.1.2/24", "10.8.1.1/24");
  t.Pump();
  lwip::NetifPtr far = t.far;
  auto echo_port = std::make_shared<std::atomic<uint16_t>>(0);
  auto port = far->BindUDP(false, [far, echo_port](const net::AddrPort& from, const net::AddrPort&,
                                                   std::span<const uint8_t> payload) {
    // Under the core lock: sending from here would take it again, so a task answers.
    std::vector<uint8_t> copy(payload.begin(), payload.end());
    StartTask("udp echo", [far, from, copy, echo_port] { far->SendUDP(*echo_port, from, copy); });
  });
  ASSERT_TRUE(port.ok());
  *echo_port = *port;
  auto pc = t.device->ListenUDP(AP(Format("10.8.1.1:%d", *port)));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  EXPECT_EQ((*pc)->LocalAddr().AddrPort().Addr().String(), "10.8.1.2");
  const std::string msg = "datagram through the device";
  auto w = (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                          net::Addr::UDP(AP(Format("10.8.1.1:%d", *port))));
  ASSERT_FALSE(w.err) << w.err.Text();
  (*pc)->SetReadDeadline(After(seconds(10)));
  std::vector<uint8_t> buf(2048);
  net::Addr from;
  auto r = (*pc)->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), msg);
  EXPECT_EQ(from.AddrPort(), AP(Format("10.8.1.1:%d", *port)));
  // The other family has no address on the far side, and a closed socket reads no more.
  EXPECT_FALSE((*pc)->WriteTo(buf, net::Addr::UDP(AP("[fd00::1]:53"))).err.ok());
  (*pc)->Close();
  EXPECT_TRUE(Is((*pc)->ReadFrom(buf, from).err, errors::NetClosing));
  far->UnbindUDP(false, *port);
}

// Connections over the device join the conformance suite: the device's end against the far
// side's accepted end.
net::conntest::ConnPair DevicePair() {
  static std::atomic<int> serial{0};
  const int k = 10 + serial++ % 200;
  auto t = std::make_shared<Tunnel>(Format("10.7.%d.2/24", k), Format("10.7.%d.1/24", k));
  t->Pump();
  auto accepted = std::make_shared<Chan<net::ConnPtr>>(1);
  auto port = t->far->ListenTCP(false, [accepted](net::ConnPtr c) {
    accepted->TrySend(std::move(c));
    return lwip::Accept{.Take = true};
  });
  if (!port.ok()) return {};
  auto c = t->device->DialTCP(Within(), AP(Format("10.7.%d.1:%d", k, *port)));
  auto s = accepted->RecvUntil(After(seconds(10)));
  if (!c.ok() || !s) return {};
  // The tunnel lives as long as the device's end of the pair.
  struct Holding final : net::Conn {
    Holding(net::ConnPtr c, std::shared_ptr<Tunnel> t) : c(std::move(c)), t(std::move(t)) {}
    net::IoResult Read(std::span<uint8_t> p) override { return c->Read(p); }
    net::IoResult Write(std::span<const uint8_t> p) override { return c->Write(p); }
    Error Close() override { return c->Close(); }
    net::Addr LocalAddr() const override { return c->LocalAddr(); }
    net::Addr RemoteAddr() const override { return c->RemoteAddr(); }
    Error SetDeadline(TimePoint d) override { return c->SetDeadline(d); }
    Error SetReadDeadline(TimePoint d) override { return c->SetReadDeadline(d); }
    Error SetWriteDeadline(TimePoint d) override { return c->SetWriteDeadline(d); }
    bool CanCloseWrite() const override { return true; }
    Error CloseWrite() override { return c->CloseWrite(); }
    net::ConnPtr c;
    std::shared_ptr<Tunnel> t;
  };
  return {std::make_shared<Holding>(*c, t), *s};
}

CONN_CONFORMANCE(StackDevice, {.make = DevicePair});

}  // namespace
}  // namespace torvane::tunstack::device_test
