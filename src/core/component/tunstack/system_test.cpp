// The system stack over an in-memory adapter: the test plays the kernel, writing what the
// applications and the stack's listener would send and reading what the stack writes back.
// The adapter address is 127.0.0.1/8 so that the stack's listener can bind without root.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/tunstack/gso.h"
#include "core/component/tunstack/packet.h"
#include "core/component/tunstack/stack.h"
#include "testing/wait.h"

namespace torvane::tunstack::system_test {
namespace {

net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

class MemoryTun final : public platform::TunDevice {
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
    return {};
  }
  const std::string& Name() const override { return name_; }
  int Index() const override { return 1; }
  size_t HeaderLen() const override { return header_len; }

  // The next packet the stack wrote, parsed (its frame header in header); fails the test
  // after a second.
  std::optional<std::pair<std::vector<uint8_t>, Packet>> Next() {
    auto v = out.RecvUntil(Now() + std::chrono::seconds(1));
    if (!v || v->size() < header_len) return std::nullopt;
    header.assign(v->begin(), v->begin() + static_cast<long>(header_len));
    v->erase(v->begin(), v->begin() + static_cast<long>(header_len));
    auto p = Parse(*v);
    if (!p) return std::nullopt;
    return std::pair{std::move(*v), *p};
  }

  Chan<std::vector<uint8_t>> in{64}, out{64};
  size_t header_len = 0;  // set before the stack starts
  std::vector<uint8_t> header;

 private:
  std::string name_ = "mem0";
};

struct Recorder final : Handler {
  std::mutex mu;
  CondVar cv;
  std::vector<Flow> tcp, udp;
  std::vector<net::PacketConnPtr> conns;
  std::atomic<int> ended{0};
  bool echo = true;

  void NewConnection(net::ConnPtr conn, const Flow& f) override {
    std::lock_guard lk(mu);
    tcp.push_back(f);
    cv.notify_all();
  }
  void NewPacketConnection(net::PacketConnPtr conn, const Flow& f) override {
    {
      std::lock_guard lk(mu);
      udp.push_back(f);
      conns.push_back(conn);
      cv.notify_all();
    }
    std::vector<uint8_t> buf(2048);
    net::Addr from;
    for (;;) {
      auto r = conn->ReadFrom(buf, from);
      if (r.err) break;
      // Echo each datagram back as coming from where it was sent.
      conn->WriteTo(std::span<const uint8_t>(buf).first(r.n), from);
    }
    ++ended;
  }
  bool EchoLocally(std::string_view, const Flow&) override { return echo; }
};

std::vector<uint8_t> TCP(const char* src, const char* dst, uint8_t flags) {
  // A bare TCP header in an IP packet, checksummed.
  auto b = *BuildUDP(AP(src), AP(dst), std::vector<uint8_t>(12, 0));
  size_t ip = b[0] >> 4 == 4 ? kIPv4HeaderLen : kIPv6HeaderLen;
  uint8_t* t = b.data() + ip;
  t[4] = t[5] = t[6] = t[7] = 0;
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff, t[15] = 0xff;
  t[16] = t[17] = 0;
  if (ip == kIPv4HeaderLen) {
    b[9] = kProtoTCP;
    b[10] = b[11] = 0;
    uint16_t c = Checksum({b.data(), ip});
    b[10] = static_cast<uint8_t>(c >> 8), b[11] = static_cast<uint8_t>(c);
  } else {
    b[6] = kProtoTCP;
  }
  auto p = Parse(b);
  uint16_t c = TransportChecksum(b, *p);
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return b;
}

struct Fixture {
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  StackPtr stack;
  explicit Fixture(Duration udp_timeout = std::chrono::seconds(300), bool ein = false,
                   size_t header_len = 0) {
    tun->header_len = header_len;
    Options o;
    o.Device = tun;
    o.Inet4Address = {*net::Prefix::Parse("127.0.0.1/8")};
    o.Handler = rec;
    o.UDPTimeout = udp_timeout;
    o.EndpointIndependentNat = ein;
    stack = *NewStack("system", o);
    Error e = stack->Start();
    EXPECT_FALSE(e) << e.Text();
  }
  ~Fixture() {
    stack->Close();
    tun->Close();
    EXPECT_TRUE(stack->Wait(Now() + std::chrono::seconds(2)));
    // The recorded flows hold the stack, which holds the recorder.
    std::lock_guard lk(rec->mu);
    rec->conns.clear();
  }
};

TEST(TunSystemStack, TCPRewrittenBothWaysAndHostileSegmentsDropped) {
  Fixture f;
  // Segments of unknown flows other than a SYN, garbage and fragments are dropped.
  f.tun->in.Send(TCP("127.0.0.1:40000", "203.0.113.9:80", kTCPAck));
  f.tun->in.Send(TCP("127.0.0.1:40000", "203.0.113.9:80", kTCPSyn | kTCPAck));
  f.tun->in.Send(std::vector<uint8_t>{0x45, 0, 0, 99});
  f.tun->in.Send(TCP("127.0.0.1:40000", "203.0.113.9:80", kTCPSyn));
  auto syn = f.tun->Next();
  ASSERT_TRUE(syn);
  const Packet& s = syn->second;
  EXPECT_EQ(s.Src.String(), "127.0.0.2");
  EXPECT_EQ(s.Dst.String(), "127.0.0.1");
  EXPECT_GE(s.SrcPort, 10000);
  EXPECT_EQ(TransportChecksum(syn->first, s), 0);
  // The listener's answer goes back as coming from the original destination.
  std::string from = "127.0.0.1:" + std::to_string(s.DstPort);
  std::string to = "127.0.0.2:" + std::to_string(s.SrcPort);
  f.tun->in.Send(TCP(from.c_str(), to.c_str(), kTCPSyn | kTCPAck));
  auto back = f.tun->Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second.Source(), AP("203.0.113.9:80"));
  EXPECT_EQ(back->second.Destination(), AP("127.0.0.1:40000"));
  EXPECT_EQ(TransportChecksum(back->first, back->second), 0);
  // The same flow keeps its NAT port; another flow gets another.
  f.tun->in.Send(TCP("127.0.0.1:40000", "203.0.113.9:80", kTCPAck));
  auto again = f.tun->Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.SrcPort, s.SrcPort);
  f.tun->in.Send(TCP("127.0.0.1:40001", "203.0.113.9:80", kTCPSyn));
  auto other = f.tun->Next();
  ASSERT_TRUE(other);
  EXPECT_NE(other->second.SrcPort, s.SrcPort);
  // An answer for a port the table does not hold is dropped.
  f.tun->in.Send(TCP(from.c_str(), "127.0.0.2:9", kTCPAck));
  EXPECT_FALSE(f.tun->Next());
}

TEST(TunSystemStack, UDPFlowsRepliesAndTimeout) {
  Fixture f(std::chrono::seconds(1));
  std::vector<uint8_t> hello = {'h', 'i'};
  f.tun->in.Send(*BuildUDP(AP("127.0.0.1:5000"), AP("203.0.113.9:7"), hello));
  f.tun->in.Send(*BuildUDP(AP("127.0.0.1:5000"), AP("203.0.113.9:7"), hello));
  f.tun->in.Send(*BuildUDP(AP("127.0.0.1:5000"), AP("203.0.113.10:7"), hello));
  for (int i = 0; i < 3; ++i) {
    auto r = f.tun->Next();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->second.Destination(), AP("127.0.0.1:5000"));
    EXPECT_EQ(r->second.Src.String().rfind("203.0.113.", 0), 0u);
    EXPECT_EQ(r->second.SrcPort, 7);
    EXPECT_EQ(TransportChecksum(r->first, r->second), 0);
  }
  {
    std::unique_lock lk(f.rec->mu);
    ASSERT_EQ(f.rec->udp.size(), 2u) << "one flow per destination";
    EXPECT_EQ(f.rec->udp[0].Source, AP("127.0.0.1:5000"));
  }
  // Idle flows end after the time-out (the sweep runs every few seconds).
  torvane::testing::Eventually([&] { return f.rec->ended.load() >= 2; });
  EXPECT_EQ(f.rec->ended.load(), 2);
}

TEST(TunSystemStack, EndpointIndependentFlowAndLocalEcho) {
  Fixture f(std::chrono::seconds(300), true);
  std::vector<uint8_t> hello = {'h', 'i'};
  f.tun->in.Send(*BuildUDP(AP("127.0.0.1:5000"), AP("203.0.113.9:7"), hello));
  f.tun->in.Send(*BuildUDP(AP("127.0.0.1:5000"), AP("203.0.113.10:7"), hello));
  ASSERT_TRUE(f.tun->Next());
  ASSERT_TRUE(f.tun->Next());
  {
    std::lock_guard lk(f.rec->mu);
    EXPECT_EQ(f.rec->udp.size(), 1u) << "one flow per application address";
  }
  // An echo request the handler keeps local is answered with the data it carried.
  auto req =
      *BuildUDP(AP("127.0.0.1:0"), AP("127.0.0.9:0"), std::vector<uint8_t>{'p', 'i', 'n', 'g'});
  req[9] = kProtoICMP;
  req[20] = 8, req[21] = 0, req[22] = req[23] = 0;
  req[10] = req[11] = 0;
  uint16_t c = Checksum({req.data(), 20});
  req[10] = static_cast<uint8_t>(c >> 8), req[11] = static_cast<uint8_t>(c);
  f.tun->in.Send(std::vector<uint8_t>(req));
  auto reply = f.tun->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->second.ICMPType, 0);
  EXPECT_EQ(reply->second.Src.String(), "127.0.0.9");
  f.rec->echo = false;
  f.tun->in.Send(std::vector<uint8_t>(req));
  EXPECT_FALSE(f.tun->Next()) << "an echo not kept local gets no answer";
}

// A frame as the kernel hands it over with offload: the virtio header, then the packet.
std::vector<uint8_t> Frame(const VirtioHeader& h, std::vector<uint8_t> packet) {
  std::vector<uint8_t> f(kVirtioHeaderLen);
  PutVirtioHeader(h, std::span<uint8_t, kVirtioHeaderLen>(f.data(), kVirtioHeaderLen));
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

// An IPv4 TCP super-packet of payload bytes with its checksum partial, and its header.
std::pair<VirtioHeader, std::vector<uint8_t>> Super(const char* src, const char* dst,
                                                    size_t payload, uint16_t mss) {
  auto b = TCP(src, dst, kTCPAck);
  b.resize(b.size() + payload, 0x5a);
  b[2] = static_cast<uint8_t>(b.size() >> 8), b[3] = static_cast<uint8_t>(b.size());
  b[10] = b[11] = 0;
  uint16_t c = Checksum({b.data(), kIPv4HeaderLen});
  b[10] = static_cast<uint8_t>(c >> 8), b[11] = static_cast<uint8_t>(c);
  auto p = *Parse(b);
  size_t len = b.size() - kIPv4HeaderLen;
  uint32_t sum = PseudoHeaderSum(p.Src, p.Dst, kProtoTCP, len);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  b[36] = static_cast<uint8_t>(sum >> 8), b[37] = static_cast<uint8_t>(sum);
  VirtioHeader h;
  h.Flags = kVirtioNeedsCsum;
  h.GSOType = kGSOTCPv4;
  h.HdrLen = 40;
  h.GSOSize = mss;
  h.CsumStart = 20;
  h.CsumOffset = 16;
  return {h, b};
}

TEST(TunSystemStack, OffloadKeptForTheKernelAndDatagramsSplit) {
  Fixture f(std::chrono::seconds(300), false, kVirtioHeaderLen);
  f.tun->in.Send(Frame({}, TCP("127.0.0.1:40000", "203.0.113.9:80", kTCPSyn)));
  auto syn = f.tun->Next();
  ASSERT_TRUE(syn);
  EXPECT_EQ(f.tun->header, std::vector<uint8_t>(kVirtioHeaderLen, 0)) << "a plain packet";
  std::string from = "127.0.0.1:" + std::to_string(syn->second.DstPort);
  std::string to = "127.0.0.2:" + std::to_string(syn->second.SrcPort);

  // Both ways a super-packet is rewritten whole and goes back with its header, its checksum
  // partial for the new addresses: what the kernel completes is valid.
  struct Way {
    const char *src, *dst, *want_src, *want_dst;
  } ways[] = {{"127.0.0.1:40000", "203.0.113.9:80", to.c_str(), from.c_str()},
              {from.c_str(), to.c_str(), "203.0.113.9:80", "127.0.0.1:40000"}};
  for (const auto& w : ways) {
    auto [h, b] = Super(w.src, w.dst, 30000, 1448);
    auto frame = Frame(h, b);
    f.tun->in.Send(frame);
    auto out = f.tun->Next();
    ASSERT_TRUE(out) << w.src;
    EXPECT_EQ(f.tun->header, std::vector<uint8_t>(frame.begin(), frame.begin() + 10));
    EXPECT_EQ(out->first.size(), b.size());
    EXPECT_EQ(out->second.Source(), AP(w.want_src));
    EXPECT_EQ(out->second.Destination(), AP(w.want_dst));
    CompleteChecksum(out->first, out->second, h);
    EXPECT_EQ(TransportChecksum(out->first, out->second), 0) << w.src;
  }

  // A header that does not fit its packet drops it.
  auto [h, b] = Super("127.0.0.1:40000", "203.0.113.9:80", 3000, 1448);
  VirtioHeader bad = h;
  bad.GSOType = 2;
  f.tun->in.Send(Frame(bad, b));
  bad = h;
  bad.CsumStart = 3030;
  f.tun->in.Send(Frame(bad, b));
  f.tun->in.Send(std::vector<uint8_t>(5, 0));  // shorter than a header
  EXPECT_FALSE(f.tun->Next());

  // A UDP super-datagram reaches the flow as its datagrams: three echoes, plain.
  auto dgram = *BuildUDP(AP("127.0.0.1:5000"), AP("203.0.113.9:7"), std::vector<uint8_t>(2500, 7));
  VirtioHeader u;
  u.Flags = kVirtioNeedsCsum;
  u.GSOType = kGSOUDPL4;
  u.GSOSize = 1000;
  u.CsumStart = 20;
  u.CsumOffset = 6;
  f.tun->in.Send(Frame(u, dgram));
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto r = f.tun->Next();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(f.tun->header, std::vector<uint8_t>(kVirtioHeaderLen, 0));
    EXPECT_EQ(TransportChecksum(r->first, r->second), 0);
    sizes.push_back(r->second.PayloadLength);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
}

}  // namespace
}  // namespace torvane::tunstack::system_test
