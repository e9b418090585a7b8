// The system stack: kernel TCP through a per-flow rewrite, UDP in user space. The same reader
// serves the user-space and mixed stacks, handing their flows to the user-space service.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/component/tunstack/flow_queue.h"
#include "core/component/tunstack/gso.h"
#include "core/component/tunstack/nat.h"
#include "core/component/tunstack/packet.h"
#include "core/component/tunstack/reassembly.h"
#include "core/component/tunstack/stack.h"
#include "core/component/tunstack/userspace.h"
#include "core/log/log.h"

namespace torvane::tunstack {

namespace {

// NAT ports of rewritten TCP flows; the pool bounds the table.
constexpr uint16_t kFirstNatPort = 10000;
constexpr size_t kNatPorts = 65536 - kFirstNatPort;
constexpr Duration kSweepEvery = std::chrono::seconds(5);
// UDP: flows at once, datagrams queued per flow before the handler reads them.
constexpr size_t kMaxUDPFlows = 16384;
constexpr size_t kUDPQueue = 256;
// Echo requests forwarded to their destinations at once; more are dropped.
constexpr int kMaxForwardedEchoes = 32;

struct FlowKey {
  net::AddrPort src, dst;
  bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept {
    std::hash<net::AddrPort> h;
    return h(k.src) * 31 + h(k.dst);
  }
};

struct TCPEntry {
  Flow flow;
  uint16_t port = 0;
  bool v6 = false;
  bool answered = false;  // a segment came back from the listener
  uint8_t fins = 0;       // 1: the application finished, 2: the listener did
  bool reset = false;
  TimePoint last;
};

class UDPFlow;

// What the tasks of a stack share; lives as long as the last of them.
struct Core : std::enable_shared_from_this<Core> {
  Options o;
  // Where flows go: TCP to the kernel's listener or the user-space service, UDP handled here
  // or by the service.
  bool kernel_tcp = true, user_udp = false;
  std::shared_ptr<UserSpace> user;
  struct Family {
    net::IP self, peer;
    std::shared_ptr<net::TCPListener> listener;
    uint16_t port = 0;
  } v4, v6;
  std::atomic<bool> closed{false};
  std::atomic<int> echoes{0};
  Reassembler reassembly;        // the reader's
  std::vector<uint8_t> segment;  // the reader's: one segment of a split super-packet
  // The reader and the accept loops; apart from the core, so that a task can let go of the
  // core (which may end it) before it reports its end.
  std::shared_ptr<WaitGroup> tasks = std::make_shared<WaitGroup>();

  std::mutex mu;  // guards the tables below
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> tcp_by_flow;
  std::unordered_map<uint16_t, TCPEntry> tcp_by_port;
  uint16_t next_port = kFirstNatPort;
  std::unordered_map<FlowKey, std::shared_ptr<UDPFlow>, FlowKeyHash> udp;
  Ticker sweeper;

  Family* FamilyOf(const net::IP& ip) {
    if (ip.Is4()) return v4.self.IsValid() ? &v4 : nullptr;
    return v6.self.IsValid() ? &v6 : nullptr;
  }
  // Writes a packet, after header (the virtio header it keeps its offload with) or, on an
  // adapter with offload, an empty one.
  void WritePacket(std::span<const uint8_t> b, std::span<const uint8_t> header = {}) {
    static constexpr uint8_t kPlain[kMaxVirtioHeaderLen] = {};
    if (closed.load()) return;
    if (header.empty()) header = std::span<const uint8_t>(kPlain, o.Device->HeaderLen());
    if (auto r = o.Device->WriteFrame(header, b); r.err && !closed.load())
      log::Debugln("[TUN] write packet: %s", r.err.Text());
  }
  void ReadLoop();
  void Dispatch(std::span<uint8_t> b, const Packet& p);
  // A packet without offload: fragments reassembled first.
  void DispatchPlain(std::span<uint8_t> b, const Packet& p);
  // A frame of an adapter with offload: its header checked, then the packet kept whole for
  // the kernel's TCP (which segments it when written back) or made plain for the rest.
  void DispatchOffloaded(std::span<uint8_t> header, std::span<uint8_t> b, const Packet& p);
  void AcceptLoop(Family* fam);
  // header: the virtio header of a packet whose offload is kept (empty for a plain packet).
  void HandleTCP(std::span<uint8_t> b, const Packet& p, std::span<const uint8_t> header = {});
  void HandleUDP(std::span<uint8_t> b, const Packet& p);
  void HandleEcho(std::span<const uint8_t> b, const Packet& p);
  std::optional<uint16_t> AllocatePortLocked();
  void Sweep();
  void RemoveUDP(const FlowKey& key, const UDPFlow* flow);
  Error Close();
};

// One UDP flow as a packet connection: datagrams the application sent wait in a bounded
// queue for ReadFrom (a full queue drops, as a full socket buffer would); WriteTo builds the
// reply packet and writes it to the adapter.
class UDPFlow final : public net::PacketConn {
 public:
  UDPFlow(std::shared_ptr<Core> core, FlowKey key, net::AddrPort client, net::AddrPort local)
      : core_(std::move(core)),
        key_(std::move(key)),
        client_(std::move(client)),
        local_(std::move(local)) {}

  bool Deliver(net::AddrPort dst, std::span<const uint8_t> payload) {
    return queue_.Deliver(dst, payload);
  }
  bool IdleSince(TimePoint t) { return queue_.IdleSince(t); }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    return queue_.ReadFrom(p, from);
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    if (!queue_.Touch()) return {0, errors::NetClosing};
    auto pkt = BuildReplyUDP(to, client_, p);
    if (!pkt) return {0, pkt.error()};
    core_->WritePacket(*pkt);
    return {p.size(), Error()};
  }

  Error Close() override {
    if (queue_.Close()) core_->RemoveUDP(key_, this);
    return {};
  }
  // Where the flow arrived: the destination of its first datagram.
  net::Addr LocalAddr() const override { return net::Addr::UDP(local_); }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    queue_.SetReadDeadline(t);
    return {};
  }
  // A write never waits (the adapter takes the packet or drops it).
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  std::shared_ptr<Core> core_;
  FlowKey key_;
  net::AddrPort client_, local_;
  FlowQueue queue_{kUDPQueue, SIZE_MAX};
};

void Core::RemoveUDP(const FlowKey& key, const UDPFlow* flow) {
  std::lock_guard lk(mu);
  auto it = udp.find(key);
  if (it != udp.end() && it->second.get() == flow) udp.erase(it);
}

// A rewritten packet whose checksum the kernel finishes: the pseudo-header sum of its new
// addresses in the field instead of the incremental update of a full checksum.
void RefreshOffloaded(std::span<uint8_t> b, const Packet& p, const net::AddrPort& src,
                      const net::AddrPort& dst, std::span<const uint8_t> header) {
  auto h = ReadVirtioHeader(header);
  if (!h || !h->NeedsCsum()) return;
  Packet q = p;
  q.Src = src.Addr();
  q.Dst = dst.Addr();
  RefreshPartialChecksum(b, q);
}

std::optional<uint16_t> Core::AllocatePortLocked() {
  if (tcp_by_port.size() >= kNatPorts) return std::nullopt;
  for (;;) {
    uint16_t p = next_port;
    next_port = next_port == 65535 ? kFirstNatPort : static_cast<uint16_t>(next_port + 1);
    if (!tcp_by_port.count(p)) return p;
  }
}

void Core::HandleTCP(std::span<uint8_t> b, const Packet& p, std::span<const uint8_t> header) {
  if (!kernel_tcp) {
    if (user) user->HandleTCP(b, p);
    return;
  }
  Family* fam = FamilyOf(p.Src);
  if (!fam) return;
  TimePoint now = Now();
  // A segment of the listener back to a rewritten flow.
  if (p.Src == fam->self && p.SrcPort == fam->port && p.Dst == fam->peer) {
    net::AddrPort src, dst;
    {
      std::lock_guard lk(mu);
      auto it = tcp_by_port.find(p.DstPort);
      if (it == tcp_by_port.end()) return;
      TCPEntry& e = it->second;
      e.last = now;
      e.answered = true;
      if (p.TCPFlags & kTCPFin) e.fins |= 2;
      if (p.TCPFlags & kTCPRst) e.reset = true;
      src = e.flow.Destination, dst = e.flow.Source;
    }
    Rewrite(b, p, src, dst);
    if (!header.empty()) RefreshOffloaded(b, p, src, dst, header);
    WritePacket(b.first(p.Length), header);
    return;
  }
  // A segment of the application.
  FlowKey key{p.Source(), p.Destination()};
  uint16_t port = 0;
  {
    std::lock_guard lk(mu);
    auto it = tcp_by_flow.find(key);
    if (it == tcp_by_flow.end()) {
      // Only a SYN opens a flow; anything else of an unknown flow is stale.
      if ((p.TCPFlags & (kTCPSyn | kTCPAck | kTCPRst)) != kTCPSyn) return;
      auto np = AllocatePortLocked();
      if (!np) {
        log::Warnln("[TUN] TCP NAT table full, dropping a new flow to %s", key.dst.String());
        return;
      }
      TCPEntry e;
      e.flow = {key.src, key.dst};
      e.port = *np;
      e.last = now;
      tcp_by_port.emplace(*np, e);
      it = tcp_by_flow.emplace(key, *np).first;
    }
    TCPEntry& e = tcp_by_port[it->second];
    e.last = now;
    if (p.TCPFlags & kTCPFin) e.fins |= 1;
    if (p.TCPFlags & kTCPRst) e.reset = true;
    port = e.port;
  }
  Rewrite(b, p, {fam->peer, port}, {fam->self, fam->port});
  if (!header.empty()) RefreshOffloaded(b, p, {fam->peer, port}, {fam->self, fam->port}, header);
  WritePacket(b.first(p.Length), header);
}

void Core::HandleUDP(std::span<uint8_t> b, const Packet& p) {
  if (user_udp) {
    if (user) user->HandleUDP(b, p);
    return;
  }
  if (p.Dst.IsMulticast() || p.Dst.IsUnspecified()) return;
  FlowKey key{p.Source(), o.EndpointIndependentNat ? net::AddrPort() : p.Destination()};
  auto payload = b.subspan(p.PayloadOffset, p.PayloadLength);
  std::shared_ptr<UDPFlow> flow;
  bool fresh = false;
  {
    std::lock_guard lk(mu);
    if (closed.load()) return;
    auto it = udp.find(key);
    if (it != udp.end()) {
      flow = it->second;
    } else {
      if (udp.size() >= kMaxUDPFlows) return;
      flow = std::make_shared<UDPFlow>(shared_from_this(), key, p.Source(), p.Destination());
      udp.emplace(key, flow);
      fresh = true;
    }
  }
  flow->Deliver(p.Destination(), payload);
  if (fresh) {
    Flow f{p.Source(), p.Destination()};
    HandlerPtr h = o.Handler;
    StartTask("tun udp flow", [h, flow, f] {
      h->NewPacketConnection(flow, f);
      flow->Close();
    });
  }
}

void Core::HandleEcho(std::span<const uint8_t> b, const Packet& p) {
  Flow f{{p.Src, 0}, {p.Dst, 0}};
  std::string_view network = p.Version == 4 ? "icmp" : "icmpv6";
  if (o.Handler->EchoLocally(network, f)) {
    WritePacket(BuildEchoReply(b, p));
    return;
  }
  if (echoes.fetch_add(1) >= kMaxForwardedEchoes) {
    --echoes;
    return;
  }
  std::vector<uint8_t> request(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(p.Length));
  StartTask("tun echo", [core = shared_from_this(), request = std::move(request), p, f, network] {
    auto icmp = std::span<const uint8_t>(request).subspan(p.TransportOffset);
    if (core->o.Handler->ForwardEcho(network, f, icmp))
      core->WritePacket(BuildEchoReply(request, p));
    --core->echoes;
  });
}

void Core::ReadLoop() {
  const size_t header_len = o.Device->HeaderLen();
  // With offload the kernel hands over super-packets of up to 64 KiB.
  std::vector<uint8_t> buf(header_len + (header_len ? 65536 : std::max<size_t>(o.MTU, 1500)) + 64);
  while (!closed.load()) {
    auto r = o.Device->Read(buf);
    if (r.err) {
      if (!closed.load() && !Is(r.err, errors::NetClosing))
        log::Warnln("[TUN] read adapter: %s", r.err.Text());
      return;
    }
    if (r.n < header_len) {
      log::Debugln("[TUN] dropped a packet: short virtio header");
      continue;
    }
    std::span<uint8_t> b(buf.data() + header_len, r.n - header_len);
    std::string_view why;
    auto p = Parse(b, &why);
    if (!p) {
      log::Debugln("[TUN] dropped a packet: %s", why);
      continue;
    }
    if (header_len)
      DispatchOffloaded(std::span<uint8_t>(buf.data(), header_len), b, *p);
    else
      DispatchPlain(b, *p);
  }
}

void Core::DispatchPlain(std::span<uint8_t> b, const Packet& p) {
  if (!p.Fragment) return Dispatch(b, p);
  // Fragments of either family are put back together here, for every stack.
  auto whole = reassembly.Add(b, p, Now());
  if (!whole) return;
  auto q = Parse(*whole);
  if (q && !q->Fragment) Dispatch(*whole, *q);
}

void Core::DispatchOffloaded(std::span<uint8_t> header, std::span<uint8_t> b, const Packet& p) {
  auto h = ReadVirtioHeader(header);
  std::string_view why = "short virtio header";
  if (!h || !CheckVirtioHeader(*h, p, &why)) {
    log::Debugln("[TUN] dropped a packet: %s", why);
    return;
  }
  if (!h->NeedsCsum() && !h->Segmented()) return DispatchPlain(b, p);
  if (p.Proto == kProtoTCP && kernel_tcp) {
    // Written back with its header: the kernel finishes the checksum and segments.
    HandleTCP(b, p, header);
    return;
  }
  if (!h->Segmented()) {
    CompleteChecksum(b, p, *h);
    return Dispatch(b, p);
  }
  SplitSegments(b, p, *h, segment, [&](std::span<uint8_t> seg) {
    if (auto q = Parse(seg)) Dispatch(seg, *q);
  });
}

void Core::Dispatch(std::span<uint8_t> b, const Packet& p) {
  switch (p.Proto) {
    case kProtoTCP: HandleTCP(b, p); break;
    case kProtoUDP: HandleUDP(b, p); break;
    case kProtoICMP:
    case kProtoICMPv6:
      if (p.IsEchoRequest()) HandleEcho(b, p);
      break;
    default: break;
  }
}

void Core::AcceptLoop(Family* fam) {
  for (;;) {
    auto c = fam->listener->Accept();
    if (!c.ok()) {
      if (!closed.load()) log::Warnln("[TUN] accept: %s", c.error().Text());
      return;
    }
    net::ConnPtr conn = *c;
    net::AddrPort remote = conn->RemoteAddr().AddrPort();
    std::optional<Flow> flow;
    if (remote.Addr().Unmap() == fam->peer) {
      std::lock_guard lk(mu);
      auto it = tcp_by_port.find(remote.Port());
      if (it != tcp_by_port.end()) flow = it->second.flow;
    }
    // Only rewritten flows reach the listener; a program connecting to it directly is refused.
    if (!flow) {
      conn->Close();
      continue;
    }
    HandlerPtr h = o.Handler;
    Flow f = *flow;
    StartTask("tun tcp flow", [h, conn, f] { h->NewConnection(conn, f); });
  }
}

void Core::Sweep() {
  TimePoint now = Now();
  std::vector<std::shared_ptr<UDPFlow>> idle;
  {
    std::lock_guard lk(mu);
    idle = SweepNat(now, o.UDPTimeout, tcp_by_port, tcp_by_flow, udp);
  }
  for (auto& f : idle) f->Close();
  if (user) user->Sweep();
}

Error Core::Close() {
  if (closed.exchange(true)) return {};
  sweeper.Stop();
  Error last;
  for (Family* fam : {&v4, &v6})
    if (fam->listener)
      if (Error e = fam->listener->Close()) last = e;
  std::vector<std::shared_ptr<UDPFlow>> flows;
  {
    std::lock_guard lk(mu);
    for (auto& [key, flow] : udp) flows.push_back(flow);
  }
  for (auto& f : flows) f->Close();
  if (user)
    if (Error e = user->Close()) last = e;
  return last;
}

class SystemStack final : public Stack {
 public:
  enum class Mode { kSystem, kUserSpace, kMixed };
  SystemStack(Options o, Mode mode) : core_(std::make_shared<Core>()) {
    core_->o = std::move(o);
    core_->kernel_tcp = mode != Mode::kUserSpace;
    core_->user_udp = mode != Mode::kSystem;
  }
  ~SystemStack() override { Close(); }

  Error Start() override {
    Core& c = *core_;
    if (!c.o.Device) return Error::New("system stack: no adapter");
    if (!c.o.Handler) return Error::New("system stack: no handler");
    if (c.o.Device->HeaderLen() > kMaxVirtioHeaderLen)
      return Error::New("system stack: the adapter's virtio header is too long");
    auto setup = [&](const std::vector<net::Prefix>& list, Core::Family& fam) -> Error {
      if (list.empty()) return {};
      fam.self = list.front().Addr();
      fam.peer = PeerAddress(list.front());
      if (!fam.peer.IsValid())
        return Errorf("system stack: no second address in %s", list.front().String());
      if (!c.kernel_tcp) return {};
      auto ln = net::ListenTCP("tcp", {fam.self, 0});
      if (!ln.ok())
        return Errorf("system stack: listen on %s: %s", fam.self.String(), ln.error().Text());
      fam.listener = *ln;
      fam.port = fam.listener->Address().AddrPort().Port();
      return {};
    };
    if (Error e = setup(c.o.Inet4Address, c.v4)) return c.Close(), e;
    if (Error e = setup(c.o.Inet6Address, c.v6)) return c.Close(), e;
    if (!c.v4.self.IsValid() && !c.v6.self.IsValid())
      return Error::New("system stack: the adapter has no address");
    if (!c.kernel_tcp || c.user_udp) {
      auto u = StartUserSpace(c.o, !c.kernel_tcp, c.user_udp);
      if (!u.ok()) return c.Close(), u.error();
      c.user = *u;
    }
    std::shared_ptr<Core> core = core_;
    for (Core::Family* fam : {&c.v4, &c.v6}) {
      if (!fam->listener) continue;
      c.tasks->Add();
      StartTask("tun accept", [core, fam, wg = c.tasks]() mutable {
        core->AcceptLoop(fam);
        core.reset();
        wg->Done();
      });
    }
    c.tasks->Add();
    StartTask("tun read", [core, wg = c.tasks]() mutable {
      core->ReadLoop();
      core.reset();
      wg->Done();
    });
    std::weak_ptr<Core> weak = core_;
    // Idle UDP flows end within half their time-out of it.
    Duration every = std::min<Duration>(
        kSweepEvery, std::max<Duration>(c.o.UDPTimeout / 2, std::chrono::milliseconds(200)));
    // The tick holds no reference: the last one must never drop inside the ticker's callback,
    // whose destructor would stop the ticker that is running it.
    c.sweeper = Ticker::Every(every, [weak] {
      StartTask("tun sweep", [weak] {
        if (auto core = weak.lock()) core->Sweep();
      });
    });
    return {};
  }
  Error Close() override { return core_->Close(); }
  bool Wait(TimePoint deadline) override {
    if (!core_->tasks->WaitUntil(deadline)) return false;
    return !core_->user || core_->user->Wait(deadline);
  }

 private:
  std::shared_ptr<Core> core_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

net::IP PeerAddress(const net::Prefix& adapter) {
  net::Prefix net = adapter.Masked();
  // IPv4 prefixes up to /30 keep their first (network) and last (broadcast) addresses free.
  bool ends_reserved = adapter.Addr().Is4() && adapter.Bits() < 31;
  auto usable = [&](const net::IP& ip) {
    if (!ip.IsValid() || !net.Contains(ip)) return false;
    if (!ends_reserved) return true;
    return ip != net.Addr() && net.Contains(ip.Next());
  };
  if (net::IP next = adapter.Addr().Next(); usable(next)) return next;
  if (net::IP prev = adapter.Addr().Prev(); usable(prev)) return prev;
  return {};
}

Result<StackPtr> NewStack(std::string_view name, Options options) {
  std::string n = Lower(name);
  if (n == "system")
    return StackPtr(std::make_shared<SystemStack>(std::move(options), SystemStack::Mode::kSystem));
  if (n == "lwip")
    return StackPtr(
        std::make_shared<SystemStack>(std::move(options), SystemStack::Mode::kUserSpace));
  if (n == "mixed")
    return StackPtr(std::make_shared<SystemStack>(std::move(options), SystemStack::Mode::kMixed));
  return Errorf("unknown TUN stack %s", name);
}

}  // namespace torvane::tunstack
