// The stack device with the tunnel played by pumps: what the device sends goes into a second
// interface of the user-space service (the far side: a server at 10.8.x.1), and what that one
// sends comes back through WritePacket.
#include "core/component/tunstack/device.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <random>

#include "core/common/encoding/format.h"
#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tunstack/lwip.h"
#include "core/component/tunstack/packet.h"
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

// An IPv4 TCP segment with its checksums (options padded to whole words by the caller).
std::vector<uint8_t> Segment(const net::AddrPort& src, const net::AddrPort& dst, uint32_t seq,
                             uint32_t ack, uint8_t flags, uint16_t window,
                             std::span<const uint8_t> options, size_t payload) {
  const size_t tcp = 20 + options.size();
  std::vector<uint8_t> b(kIPv4HeaderLen + tcp + payload, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xFFFF);
  };
  b[0] = 0x45;
  put16(2, static_cast<uint32_t>(b.size()));
  b[8] = 64;
  b[9] = kProtoTCP;
  const auto s4 = src.Addr().As4(), d4 = dst.Addr().As4();
  std::copy(s4.begin(), s4.end(), b.begin() + 12);
  std::copy(d4.begin(), d4.end(), b.begin() + 16);
  put16(10, Checksum(std::span(b).first(kIPv4HeaderLen)));
  const size_t t = kIPv4HeaderLen;
  put16(t, src.Port());
  put16(t + 2, dst.Port());
  put32(t + 4, seq);
  put32(t + 8, ack);
  b[t + 12] = static_cast<uint8_t>(tcp / 4 << 4);
  b[t + 13] = flags;
  put16(t + 14, window);
  std::copy(options.begin(), options.end(), b.begin() + static_cast<ptrdiff_t>(t + 20));
  for (size_t i = 0; i < payload; ++i) b[t + tcp + i] = static_cast<uint8_t>(seq + i);
  put16(t + 16, Checksum(std::span(b).subspan(t),
                         PseudoHeaderSum(src.Addr(), dst.Addr(), kProtoTCP, b.size() - t)));
  return b;
}

uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A connection whose widened window (more than the library's build-time 64 KiB) holds queued
// out-of-order segments past 64 KiB when the application closes it: the close narrows the
// window to the build-time one so that the library sends FIN rather than RST, and the segments
// the window no longer holds must go with it. When the hole is filled afterwards the library
// would otherwise take them in past the window, which it asserts against (the process aborted
// at the end of a fast download over a lossy tunnel).
// A device whose tunnel the test plays with hand-built segments: what the device sends is
// queued for next(); Dial answers the device's SYN with a SYN-ACK carrying the options.
struct RawPeer {
  DevicePtr device;
  std::shared_ptr<Chan<std::vector<uint8_t>>> out =
      std::make_shared<Chan<std::vector<uint8_t>>>(4096);
  const net::AddrPort far = AP("10.8.3.1:80");
  net::AddrPort near;
  uint32_t isn = 0;     // the device's initial sequence number
  uint32_t seq = 5000;  // the peer's next sequence number
  std::vector<uint8_t> syn;

  explicit RawPeer(uint32_t mtu = 1500) {
    auto d = Device::New({.Name = "dev", .Prefixes = {P("10.8.3.2/24")}, .MTU = mtu});
    EXPECT_TRUE(d.ok());
    device = *d;
    EXPECT_FALSE(device->Start());
    StartTask("device out", [d = device, o = out] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = d->ReadPacket(buf);
        if (r.err) break;
        o->TrySend(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)));
      }
      o->Close();
    });
  }
  ~RawPeer() { device->Close(); }
  // The next TCP segment the device sends.
  std::optional<std::vector<uint8_t>> next() {
    while (auto p = out->RecvUntil(After(seconds(30)))) {
      auto parsed = Parse(*p);
      if (parsed && parsed->Proto == kProtoTCP) return p;
    }
    return std::nullopt;
  }
  Result<net::ConnPtr> Dial(std::span<const uint8_t> options) {
    auto dial =
        std::async(std::launch::async, [&] { return device->DialTCP(Within(seconds(30)), far); });
    auto s = next();
    if (!s) return Error::New("no SYN");
    syn = *s;
    const auto sp = *Parse(syn);
    EXPECT_TRUE(sp.TCPFlags & kTCPSyn);
    near = sp.Source();
    isn = Get32(syn, sp.TransportOffset + 4);
    EXPECT_FALSE(device->WritePacket(
        Segment(far, near, seq, isn + 1, kTCPSyn | kTCPAck, 0xFFFF, options, 0)));
    ++seq;
    return dial.get();
  }
  // A data segment of n bytes at the peer's sequence number at.
  void Data(uint32_t at, size_t n) {
    EXPECT_FALSE(device->WritePacket(Segment(far, near, at, isn + 1, kTCPAck, 0xFFFF, {}, n)));
  }
};

// The TCP options of a segment: kind and value.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Options(std::span<const uint8_t> b) {
  const auto p = *Parse(b);
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
  for (size_t i = p.TransportOffset + 20; i < p.PayloadOffset;) {
    if (b[i] == 0) break;
    if (b[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= p.PayloadOffset || b[i + 1] < 2 || i + b[i + 1] > p.PayloadOffset) break;
    out.emplace_back(b[i], std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(i + 2),
                                                b.begin() + static_cast<ptrdiff_t>(i + b[i + 1])));
    i += b[i + 1];
  }
  return out;
}

// The SACK blocks of a segment, relative to base.
std::vector<std::pair<uint32_t, uint32_t>> Sack(std::span<const uint8_t> b, uint32_t base) {
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  for (const auto& [kind, v] : Options(b))
    if (kind == 5)
      for (size_t i = 0; i + 8 <= v.size(); i += 8)
        blocks.emplace_back(Get32(v, i) - base, Get32(v, i + 4) - base);
  return blocks;
}

TEST(StackDevice, CloseWithSegmentsQueuedPastTheBuildTimeWindow) {
  RawPeer peer;
  // The answer agrees on window scaling (the device's SYN offered it) and an MSS of 1460.
  const uint8_t options[] = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
  auto conn = peer.Dial(options);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  DevicePtr device = peer.device;
  auto next = [&] { return peer.next(); };
  const net::AddrPort far = peer.far, near = peer.near;
  const uint32_t isn = peer.isn;
  uint32_t seq = peer.seq;
  // 20,000 bytes in order, all read: the window widens past 64 KiB.
  constexpr size_t kSeg = 1000;
  for (int i = 0; i < 20; ++i, seq += kSeg)
    ASSERT_FALSE(device->WritePacket(Segment(far, near, seq, isn + 1, kTCPAck, 0xFFFF, {}, kSeg)));
  (*conn)->SetReadDeadline(After(seconds(30)));
  std::vector<uint8_t> got(20 * kSeg);
  ASSERT_FALSE(net::ReadFull(**conn, got).err);
  // One segment lost, then 100 after it, up to about 100 KiB past the hole: each is queued out
  // of order and acknowledged at once with the hole's sequence number.
  const uint32_t hole = seq;
  for (int i = 1; i <= 100; ++i)
    ASSERT_FALSE(device->WritePacket(Segment(far, near, hole + static_cast<uint32_t>(i * kSeg),
                                             isn + 1, kTCPAck, 0xFFFF, {}, kSeg)));
  int duplicates = 0;
  while (duplicates < 100) {
    auto p = next();
    ASSERT_TRUE(p) << duplicates << " duplicate acknowledgements";
    const auto pp = *Parse(*p);
    if ((pp.TCPFlags & kTCPAck) && Get32(*p, pp.TransportOffset + 8) == hole) ++duplicates;
    // The peer's SYN-ACK did not agree to selective acknowledgements: none are sent.
    EXPECT_TRUE(Sack(*p, 0).empty());
  }
  (*conn)->Close();
  // The hole filled after the close: the library answers data for a closed connection with a
  // reset (after its FIN), and goes on.
  ASSERT_FALSE(device->WritePacket(Segment(far, near, hole, isn + 1, kTCPAck, 0xFFFF, {}, kSeg)));
  bool reset = false;
  while (!reset) {
    auto p = next();
    ASSERT_TRUE(p);
    reset = Parse(*p)->TCPFlags & kTCPRst;
  }
  // A new connection still works.
  auto again =
      std::async(std::launch::async, [&] { return device->DialTCP(Within(seconds(30)), far); });
  auto syn2 = next();
  ASSERT_TRUE(syn2);
  EXPECT_TRUE(Parse(*syn2)->TCPFlags & kTCPSyn);
  device->Close();
  again.wait();
}

// The device's SYN offers selective acknowledgements; once the peer's SYN-ACK agrees, every
// acknowledgement sent while segments wait past a hole carries their blocks (the latest
// out-of-order segment's first), one that fills a hole keeps the blocks still waiting, and the
// last fill acknowledges everything with none.
TEST(StackDevice, SelectiveAcknowledgements) {
  RawPeer peer;
  const uint8_t options[] = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 1, 1, 4, 2};
  auto conn = peer.Dial(options);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  bool offered = false;
  for (const auto& [kind, v] : Options(peer.syn)) offered |= kind == 4 && v.empty();
  EXPECT_TRUE(offered);
  ASSERT_TRUE(peer.next());  // the handshake's acknowledgement
  const uint32_t base = peer.seq;
  using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
  // Each step: a segment of 1000 bytes at an offset from base, then the acknowledgement it
  // draws (the acknowledged offset and the blocks).
  struct Step {
    uint32_t at;
    uint32_t acked;
    Blocks blocks;
  };
  const Step steps[] = {
      {1000, 0, {{1000, 2000}}},
      {3000, 0, {{3000, 4000}, {1000, 2000}}},
      {5000, 0, {{5000, 6000}, {1000, 2000}, {3000, 4000}}},
      {0, 2000, {{5000, 6000}, {3000, 4000}}},
      {2000, 4000, {{5000, 6000}}},
      {4000, 6000, {}},
  };
  for (const Step& step : steps) {
    peer.Data(base + step.at, 1000);
    for (;;) {
      auto p = peer.next();
      ASSERT_TRUE(p) << "no acknowledgement of " << step.at;
      const auto pp = *Parse(*p);
      if (!(pp.TCPFlags & kTCPAck) || Get32(*p, pp.TransportOffset + 8) - base != step.acked)
        continue;
      EXPECT_EQ(Sack(*p, base), step.blocks) << "segment at " << step.at;
      break;
    }
  }
  std::vector<uint8_t> got(6000);
  (*conn)->SetReadDeadline(After(seconds(30)));
  ASSERT_FALSE(net::ReadFull(**conn, got).err);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(base + i)) << i;
  (*conn)->Close();
}

// The device's sender repairs from the peer's SACK blocks: with two segments of a window lost,
// the acknowledgements that report the segments past them bring exactly those two again, the
// lower first, without a cumulative acknowledgement between them and without sending any
// selectively acknowledged segment again (the library alone repairs the first hole after three
// duplicate acknowledgements and the second by its timer, which sends the whole window again).
TEST(StackDevice, SelectiveRecovery) {
  RawPeer peer;
  const uint8_t options[] = {2, 4, 0x05, 0xB4, 1, 1, 4, 2};  // MSS 1460, SACK permitted
  auto conn = peer.Dial(options);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_TRUE(peer.next());  // the handshake's acknowledgement
  constexpr size_t kSeg = 1460, kSegs = 10;
  std::vector<uint8_t> data(kSeg * kSegs);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  (*conn)->SetWriteDeadline(After(seconds(30)));
  ASSERT_FALSE((*conn)->Write(data).err);
  const uint32_t base = peer.isn + 1;
  // An acknowledgement of the segments before upto, with blocks of segments past it.
  auto ack = [&](size_t upto, const std::vector<std::pair<size_t, size_t>>& blocks) {
    std::vector<uint8_t> opt;
    if (!blocks.empty()) {
      opt = {1, 1, 5, static_cast<uint8_t>(2 + 8 * blocks.size())};
      for (const auto& [l, r] : blocks)
        for (uint32_t v :
             {base + static_cast<uint32_t>(l * kSeg), base + static_cast<uint32_t>(r * kSeg)})
          for (int k = 3; k >= 0; --k) opt.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    EXPECT_FALSE(peer.device->WritePacket(Segment(peer.far, peer.near, peer.seq,
                                                  base + static_cast<uint32_t>(upto * kSeg),
                                                  kTCPAck, 0xFFFF, opt, 0)));
  };
  // Data segments as they come: their index and whether their bytes are the written ones.
  auto next_data = [&]() -> std::optional<size_t> {
    for (;;) {
      auto p = peer.next();
      if (!p) return std::nullopt;
      const auto pp = *Parse(*p);
      if (!pp.PayloadLength) continue;
      const uint32_t off = Get32(*p, pp.TransportOffset + 4) - base;
      EXPECT_EQ(off % kSeg, 0u);
      EXPECT_EQ(pp.PayloadLength, kSeg);
      EXPECT_TRUE(std::equal(p->begin() + static_cast<ptrdiff_t>(pp.PayloadOffset), p->end(),
                             data.begin() + off));
      return off / kSeg;
    }
  };
  // The first flight is the library's initial window; acknowledging it opens the rest.
  std::vector<size_t> first;
  for (size_t i = 0; i < 3; ++i) {
    auto k = next_data();
    ASSERT_TRUE(k);
    first.push_back(*k);
  }
  EXPECT_EQ(first, (std::vector<size_t>{0, 1, 2}));
  ack(3, {});
  for (size_t i = 3; i < kSegs; ++i) {
    auto k = next_data();
    ASSERT_TRUE(k);
    ASSERT_EQ(*k, i);
  }
  // Segments 4 and 7 lost: the peer reports 5, 6, 8 and 9 as they arrive.
  ack(4, {{5, 6}});
  ack(4, {{5, 7}});
  ack(4, {{8, 9}, {5, 7}});
  ack(4, {{8, 10}, {5, 7}});
  // The resends up to segment 7: 4 first, then 7, and no segment the peer holds. On a loaded
  // machine the sender's clock may also have resent segments the peer acknowledged meanwhile
  // (below 4, sent before those acknowledgements were read) or 4 twice: those are no fault.
  std::vector<size_t> resent;
  while (resent.empty() || resent.back() != 7u) {
    auto k = next_data();
    ASSERT_TRUE(k);
    ASSERT_LT(resent.size(), 40u);
    if (*k >= 4) resent.push_back(*k);
  }
  EXPECT_EQ(resent.front(), 4u);
  for (size_t k : resent) EXPECT_TRUE(k == 4 || k == 7) << k;
  ack(7, {{8, 10}});
  ack(10, {});
  // Everything arrived: a tail segment lost afterwards is sent again on the sender's clock.
  // Resends the clock made of earlier segments before the last acknowledgements were read (a
  // stalled test thread on a loaded machine) may still be queued ahead of it: they are skipped.
  const uint32_t tail_seq = base + kSeg * kSegs;
  auto next_from_tail = [&]() -> std::optional<uint32_t> {
    for (;;) {
      auto p = peer.next();
      if (!p) return std::nullopt;
      const uint32_t seq = Get32(*p, Parse(*p)->TransportOffset + 4);
      if (static_cast<int32_t>(seq - tail_seq) >= 0) return seq;
    }
  };
  const std::vector<uint8_t> tail(kSeg, 0x5a);
  ASSERT_FALSE((*conn)->Write(tail).err);
  auto sent = next_from_tail();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, tail_seq);
  auto again = next_from_tail();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, tail_seq);
  (*conn)->Close();
}

// A peer whose acknowledgements carry made-up SACK blocks (anywhere, reversed, past what was
// sent) and stale acknowledgement numbers: the sender neither trusts them into losing data nor
// stalls, and once the peer acknowledges truly every byte arrives.
TEST(StackDevice, HostileSelectiveAcknowledgements) {
  RawPeer peer;
  const uint8_t options[] = {2, 4, 0x05, 0xB4, 1, 1, 4, 2};
  auto conn = peer.Dial(options);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_TRUE(peer.next());
  const uint32_t base = peer.isn + 1;
  std::vector<uint8_t> data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  auto writer = std::async(std::launch::async, [&] {
    (*conn)->SetWriteDeadline(After(seconds(60)));
    return (*conn)->Write(data).err;
  });
  std::mt19937 rng(7);
  auto ack = [&](uint32_t n, const std::vector<uint32_t>& edges) {
    std::vector<uint8_t> opt;
    if (!edges.empty()) {
      opt = {1, 1, 5, static_cast<uint8_t>(2 + 4 * edges.size())};
      for (uint32_t v : edges)
        for (int k = 3; k >= 0; --k) opt.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    EXPECT_FALSE(peer.device->WritePacket(
        Segment(peer.far, peer.near, peer.seq, n, kTCPAck, 0xFFFF, opt, 0)));
  };
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint32_t> edges;
    const int blocks = static_cast<int>(rng() % 5);
    for (int b = 0; b < 2 * blocks; ++b) edges.push_back(base + rng() % 120000 - 20000);
    ack(base - rng() % 3, edges);
  }
  // Now a true receiver: in-order bytes kept, everything acknowledged as it is.
  std::vector<uint8_t> got;
  while (got.size() < data.size()) {
    auto p = peer.next();
    ASSERT_TRUE(p) << got.size() << " bytes arrived";
    const auto pp = *Parse(*p);
    const uint32_t off = Get32(*p, pp.TransportOffset + 4) - base;
    if (pp.PayloadLength && off == got.size())
      got.insert(got.end(), p->begin() + static_cast<ptrdiff_t>(pp.PayloadOffset), p->end());
    ack(base + static_cast<uint32_t>(got.size()), {});
  }
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(writer.get());
  (*conn)->Close();
}

// The peer offers a segment size past what the device's MTU holds (a tunnel's MTU is below the
// path's): the device's segments still fit the MTU whole, never cut into IP fragments.
// Segments written as one batch (more set on all but the last) are acknowledged at its end:
// one acknowledgement for up to 18 in-order segments where the library alone sends one for
// every second; a batch that ends with an empty packet (the tunnel's last datagram was no data)
// is acknowledged all the same, and every byte reaches the reader. (The library's 250 ms timer
// may acknowledge a held segment between two writes on a slow machine: one more each time.)
TEST(StackDevice, BatchTakesOneAcknowledgement) {
  struct Case {
    int segments;
    bool batch, empty_end;
    size_t min_acks, max_acks;
  } cases[] = {
      {16, false, false, 8, 16},  // the library's own pace
      {16, true, false, 1, 3},
      {16, true, true, 1, 3},
      {40, true, false, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%d segments, batch %v, empty end %v", c.segments, c.batch, c.empty_end));
    RawPeer peer;
    const uint8_t options[] = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
    auto conn = peer.Dial(options);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    constexpr size_t kSeg = 1000;
    const uint32_t start = peer.seq;
    for (int i = 0; i < c.segments; ++i) {
      const bool more = c.batch && (i + 1 < c.segments || c.empty_end);
      ASSERT_FALSE(peer.device->WritePacket(
          Segment(peer.far, peer.near, start + static_cast<uint32_t>(i * kSeg), peer.isn + 1,
                  kTCPAck, 0xFFFF, {}, kSeg),
          more));
    }
    if (c.empty_end) ASSERT_FALSE(peer.device->WritePacket({}, false));
    const uint32_t end = start + static_cast<uint32_t>(c.segments * kSeg);
    std::vector<uint32_t> acks;
    while (acks.empty() || acks.back() != end) {
      auto p = peer.next();
      ASSERT_TRUE(p) << "acknowledged up to " << (acks.empty() ? 0 : acks.back() - start);
      const auto pp = *Parse(*p);
      // (The acknowledgement of the SYN-ACK, at start, is the handshake's.)
      const uint32_t ack = Get32(*p, pp.TransportOffset + 8);
      if ((pp.TCPFlags & kTCPAck) && ack != start) acks.push_back(ack);
    }
    EXPECT_GE(acks.size(), c.min_acks);
    EXPECT_LE(acks.size(), c.max_acks);
    std::vector<uint8_t> got(c.segments * kSeg);
    (*conn)->SetReadDeadline(After(seconds(30)));
    ASSERT_FALSE(net::ReadFull(**conn, got).err);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(start + i)) << i;
    (*conn)->Close();
  }
}

// The last packet of a batch written with WriteLastPacket hands the writer the acknowledgement
// the batch caused while the device's reader waits, and that reader never sees it; when it does
// not fit max_bytes the reader gets it as after WritePacket. Every byte reaches the connection.
// (The read of each batch may send a window update of its own, which the reader passes on.)
TEST(StackDevice, LastPacketOfABatchHandsBackItsAnswers) {
  struct Case {
    size_t max_bytes;
    bool taken;
  } cases[] = {{16 * 1024, true}, {8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("max bytes %d", c.max_bytes));
    RawPeer peer;
    const uint8_t options[] = {2, 4, 0x05, 0xB4};
    auto conn = peer.Dial(options);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ASSERT_TRUE(peer.next());  // the handshake's acknowledgement
    constexpr size_t kSeg = 1000, kSegments = 8;
    std::vector<uint8_t> space(4 * 1500);
    std::array<std::span<uint8_t>, 4> slots;
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = std::span(space).subspan(i * 1500, 1500);
    std::array<size_t, 4> lens{};
    size_t batches = 0;
    bool handed = false;
    // The reader may not be waiting yet when a batch ends (it has just passed on the packet
    // before): then it takes the acknowledgement, and another batch goes.
    for (; batches < 50 && !handed; ++batches) {
      const uint32_t start = peer.seq;
      for (size_t i = 0; i + 1 < kSegments; ++i)
        ASSERT_FALSE(peer.device->WritePacket(
            Segment(peer.far, peer.near, start + static_cast<uint32_t>(i * kSeg), peer.isn + 1,
                    kTCPAck, 0xFFFF, {}, kSeg),
            true));
      const uint32_t end = start + static_cast<uint32_t>(kSegments * kSeg);
      peer.seq = end;
      auto n = peer.device->WriteLastPacket(
          Segment(peer.far, peer.near, end - static_cast<uint32_t>(kSeg), peer.isn + 1, kTCPAck,
                  0xFFFF, {}, kSeg),
          slots, lens, c.max_bytes);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      std::vector<uint8_t> got(kSegments * kSeg);
      (*conn)->SetReadDeadline(After(seconds(30)));
      ASSERT_FALSE(net::ReadFull(**conn, got).err);
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<uint8_t>(start + i)) << i;
      if (*n) {
        EXPECT_TRUE(c.taken);
        const std::span<const uint8_t> last = slots[*n - 1].first(lens[*n - 1]);
        const auto pp = Parse(last);
        ASSERT_TRUE(pp);
        EXPECT_EQ(Get32(last, pp->TransportOffset + 8), end);
        handed = true;
        continue;
      }
      // Not taken: the reader has it.
      for (;;) {
        auto p = peer.next();
        ASSERT_TRUE(p);
        const auto pp = *Parse(*p);
        if (Get32(*p, pp.TransportOffset + 8) == end) break;
      }
      if (!c.taken) break;
    }
    EXPECT_EQ(handed, c.taken) << batches << " batches";
    (*conn)->Close();
  }
}

TEST(StackDevice, SegmentsFitTheMTU) {
  RawPeer peer(1408);
  const uint8_t options[] = {2, 4, 0x05, 0xB4};  // MSS 1460
  auto conn = peer.Dial(options);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_TRUE(peer.next());  // the handshake's acknowledgement
  const std::vector<uint8_t> data(4000, 0x42);
  (*conn)->SetWriteDeadline(After(seconds(30)));
  ASSERT_FALSE((*conn)->Write(data).err);
  size_t got = 0;
  while (got < data.size()) {
    auto p = peer.out->RecvUntil(After(seconds(30)));
    ASSERT_TRUE(p);
    const auto pp = Parse(*p);
    ASSERT_TRUE(pp);
    EXPECT_FALSE(pp->Fragment);
    EXPECT_LE(p->size(), 1408u);
    if (pp->Proto == kProtoTCP) got += pp->PayloadLength;
  }
  EXPECT_EQ(got, data.size());
  (*conn)->Close();
}

// A dialed connection's SYN offers a window scale of 2. A peer that agrees sees windows in
// units of four bytes and may send 256 KiB unread (the library alone reaches 128 KiB); a peer
// that does not gets the plain 64 KiB window.
TEST(StackDevice, DialedConnectionsScaleTheirWindowFurther) {
  struct Case {
    bool agrees;
    uint16_t handshake_window;  // the window field of the handshake's acknowledgement
  };
  for (const Case c : {Case{true, 0xFFFF >> 2}, Case{false, 0xFFFF}}) {
    SCOPED_TRACE(c.agrees ? "scaled" : "unscaled");
    RawPeer peer;
    const uint8_t scaled[] = {2, 4, 0x05, 0xB4, 1, 3, 3, 7}, plain[] = {2, 4, 0x05, 0xB4};
    auto conn = c.agrees ? peer.Dial(scaled) : peer.Dial(plain);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    std::vector<std::vector<uint8_t>> offered;
    for (const auto& [kind, v] : Options(peer.syn))
      if (kind == 3) offered.push_back(v);
    EXPECT_EQ(offered, std::vector<std::vector<uint8_t>>{{2}});
    const auto sp = *Parse(peer.syn);
    EXPECT_EQ(TransportChecksum(peer.syn, sp), 0) << "the rewritten SYN's checksum";
    auto ack = peer.next();
    ASSERT_TRUE(ack);
    const auto ap = *Parse(*ack);
    EXPECT_EQ(uint16_t((*ack)[ap.TransportOffset + 14] << 8 | (*ack)[ap.TransportOffset + 15]),
              c.handshake_window);
    if (!c.agrees) continue;
    // 20,000 bytes read (the window widens), then 200,000 more left unread: all acknowledged.
    constexpr size_t kSeg = 1000, kRead = 20, kUnread = 200;
    uint32_t seq = peer.seq;
    for (size_t i = 0; i < kRead; ++i, seq += kSeg) peer.Data(seq, kSeg);
    (*conn)->SetReadDeadline(After(seconds(30)));
    std::vector<uint8_t> got(kRead * kSeg);
    ASSERT_FALSE(net::ReadFull(**conn, got).err);
    for (size_t i = 0; i < kUnread; ++i, seq += kSeg) peer.Data(seq, kSeg);
    for (;;) {
      auto p = peer.next();
      ASSERT_TRUE(p) << "the unread data was not all acknowledged";
      const auto pp = *Parse(*p);
      if ((pp.TCPFlags & kTCPAck) && Get32(*p, pp.TransportOffset + 8) == seq) break;
    }
    got.resize(kUnread * kSeg);
    ASSERT_FALSE(net::ReadFull(**conn, got).err);
    const uint32_t first = seq - static_cast<uint32_t>(kUnread * kSeg);
    for (size_t i = 0; i < got.size(); i += 997)
      ASSERT_EQ(got[i], static_cast<uint8_t>(first + i)) << i;
    (*conn)->Close();
  }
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
