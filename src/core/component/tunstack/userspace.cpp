// The TUN adapter's flows through the user-space TCP/IP service, with the NAT that steers them
// to the service's listener and UDP socket.
#include "core/component/tunstack/userspace.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/common/encoding/format.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tunstack/flow_queue.h"
#include "core/component/tunstack/gso.h"
#include "core/component/tunstack/lwip.h"
#include "core/component/tunstack/nat.h"
#include "core/log/log.h"

namespace torvane::tunstack {

namespace {

// NAT ports, per transport; the pool bounds each table.
constexpr uint16_t kFirstPort = 10000;
constexpr size_t kPorts = 65536 - kFirstPort;
constexpr size_t kMaxFlows = 16384;
constexpr size_t kFlowQueue = 256;
// Bytes queued per UDP flow (reassembled datagrams can be 64 KiB each).
constexpr size_t kFlowQueueBytes = 1 << 20;
// Packets the stack wrote that wait for the adapter; beyond, they are dropped (TCP resends).
constexpr size_t kOutQueue = 4096;

struct Key {
  net::AddrPort src, dst;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    std::hash<net::AddrPort> h;
    return h(k.src) * 31 + h(k.dst);
  }
};

// The offset of the MSS option's value in a TCP segment (a SYN's), 0 when it has none.
size_t MssOffset(std::span<const uint8_t> b, const Packet& p) {
  size_t t = p.TransportOffset;
  if (p.Length < t + 20) return 0;
  size_t end = t + static_cast<size_t>(b[t + 12] >> 4) * 4;
  if (end > p.Length) return 0;
  for (size_t i = t + 20; i < end;) {
    uint8_t kind = b[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= end) break;
    size_t len = b[i + 1];
    if (len < 2 || i + len > end) break;
    if (kind == 2 && len == 4) return i + 2;
    i += len;
  }
  return 0;
}

struct TcpEntry {
  uint16_t mss = 0;  // what the application's SYN offered
  Flow flow;
  bool answered = false;
  uint8_t fins = 0;  // 1: the application finished, 2: the stack did
  bool reset = false;
  TimePoint last;
};

class Engine;

// One UDP flow as a packet connection (the same contract as the system stack's): datagrams of
// the application wait in a bounded queue; WriteTo builds the answer and queues it for the
// adapter.
class UdpFlow final : public net::PacketConn {
 public:
  UdpFlow(std::weak_ptr<Engine> engine, Key key, net::AddrPort client, net::AddrPort local)
      : engine_(std::move(engine)),
        key_(std::move(key)),
        client_(std::move(client)),
        local_(std::move(local)) {}

  bool Deliver(const net::AddrPort& dst, std::span<const uint8_t> payload) {
    return queue_.Deliver(dst, payload);
  }
  bool IdleSince(TimePoint t) { return queue_.Closed() || queue_.IdleSince(t); }
  bool Closed() { return queue_.Closed(); }
  // The first delivered datagram starts the handler's task; true for that one.
  bool TakeStart() { return !started_.exchange(true); }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    return queue_.ReadFrom(p, from);
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return net::Addr::UDP(local_); }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    queue_.SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  const Key& key() const { return key_; }

 private:
  std::weak_ptr<Engine> engine_;
  Key key_;
  net::AddrPort client_, local_;
  FlowQueue queue_{kFlowQueue, kFlowQueueBytes};
  std::atomic<bool> started_{false};
};

struct UdpEntry {
  Key key;  // the application's source and the datagram's destination
  std::shared_ptr<UdpFlow> flow;
  TimePoint last;
};

class Engine final : public UserSpace, public std::enable_shared_from_this<Engine> {
 public:
  Engine(const Options& o, bool tcp, bool udp) : o_(o), tcp_(tcp), udp_(udp) {}
  ~Engine() override { Close(); }

  Error Start() {
    lwip::NetifConfig c;
    c.Name = o_.Device ? o_.Device->Name() : "tun";
    if (!o_.Inet4Address.empty()) c.Inet4 = o_.Inet4Address.front();
    if (!o_.Inet6Address.empty()) c.Inet6 = o_.Inet6Address.front();
    c.MTU = o_.MTU;
    // The interface calls back only while it is joined, and Close (which the destructor
    // calls) leaves the service first: a plain pointer is safe, and no callback ever holds the
    // last reference (whose release would leave the service under the core lock).
    Engine* self = this;
    c.Output = [self](std::vector<uint8_t>& b) { self->FromStack(b); };
    for (auto* fam : {&v4_, &v6_}) {
      const net::Prefix& pre = fam == &v4_ ? c.Inet4 : c.Inet6;
      if (!pre.IsValid()) continue;
      fam->self = pre.Addr();
      fam->peer = PeerAddress(pre);
      if (!fam->peer.IsValid())
        return Errorf("user-space stack: no second address in %s", pre.String());
      if (fam->self.IsLoopback())
        return Errorf("user-space stack: %s is a loopback address", pre.String());
    }
    if (!v4_.self.IsValid() && !v6_.self.IsValid())
      return Error::New("user-space stack: the adapter has no address");
    auto n = lwip::Join(std::move(c));
    if (!n.ok()) return n.error();
    netif_ = *n;
    for (auto* fam : {&v4_, &v6_}) {
      if (!fam->self.IsValid()) continue;
      bool v6 = fam == &v6_;
      if (tcp_) {
        auto port = netif_->ListenTCP(
            v6, [self](net::ConnPtr conn) { return self->Accepted(std::move(conn)); });
        if (!port.ok()) return netif_->Close(), port.error();
        fam->tcp_port = *port;
      }
      if (udp_) {
        auto port = netif_->BindUDP(
            v6, [self](const net::AddrPort& from, const net::AddrPort&,
                       std::span<const uint8_t> payload) { self->Datagram(from, payload); });
        if (!port.ok()) return netif_->Close(), port.error();
        fam->udp_port = *port;
      }
    }
    writer_done_->Add();
    StartTask("tun user-space writer", [engine = shared_from_this(), wg = writer_done_]() mutable {
      while (engine->wake_.Recv()) engine->Flush();
      engine.reset();  // the engine may go with this reference, before the report
      wg->Done();
    });
    return {};
  }

  void HandleTCP(std::span<uint8_t> b, const Packet& p) override {
    Family* fam = FamilyOf(p.Src);
    if (!fam || !tcp_ || closed_.load()) return;
    Key key{p.Source(), p.Destination()};
    uint16_t port = 0;
    {
      std::lock_guard lk(mu_);
      auto it = tcp_by_flow_.find(key);
      if (it == tcp_by_flow_.end()) {
        if ((p.TCPFlags & (kTCPSyn | kTCPAck | kTCPRst)) != kTCPSyn) return;
        auto np = Allocate(tcp_by_port_, next_tcp_);
        if (!np) {
          log::Warnln("[TUN] TCP NAT table full, dropping a new flow to %s", key.dst.String());
          return;
        }
        TcpEntry e;
        e.flow = {key.src, key.dst};
        e.last = Now();
        if (size_t off = MssOffset(b, p)) e.mss = static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
        tcp_by_port_.emplace(*np, e);
        it = tcp_by_flow_.emplace(key, *np).first;
      }
      port = it->second;
      TcpEntry& e = tcp_by_port_[port];
      e.last = Now();
      if (p.TCPFlags & kTCPFin) e.fins |= 1;
      if (p.TCPFlags & kTCPRst) e.reset = true;
    }
    Rewrite(b, p, {fam->peer, port}, {fam->self, fam->tcp_port});
    InputAndFlush(b.first(p.Length));
  }

  void InputAndFlush(std::span<const uint8_t> b) {
    t_reading = this;
    netif_->Input(b);
    t_reading = nullptr;
    Flush();
  }

  void HandleUDP(std::span<uint8_t> b, const Packet& p) override {
    Family* fam = FamilyOf(p.Src);
    if (!fam || !udp_ || closed_.load()) return;
    if (p.Dst.IsMulticast() || p.Dst.IsUnspecified()) return;
    Key key{p.Source(), p.Destination()};
    uint16_t port = 0;
    {
      std::lock_guard lk(mu_);
      auto it = udp_by_key_.find(key);
      if (it != udp_by_key_.end() && udp_by_port_[it->second].flow->Closed()) {
        // The flow ended (its handler finished or it idled out): a new one starts.
        udp_by_port_.erase(it->second);
        udp_by_key_.erase(it);
        it = udp_by_key_.end();
      }
      if (it != udp_by_key_.end()) {
        port = it->second;
        udp_by_port_[port].last = Now();
      } else {
        Key fkey{p.Source(), o_.EndpointIndependentNat ? net::AddrPort() : p.Destination()};
        std::shared_ptr<UdpFlow> flow;
        if (auto f = flows_.find(fkey); f != flows_.end() && !f->second->Closed()) {
          flow = f->second;
        } else {
          if (flows_.size() >= kMaxFlows) return;
          flow = std::make_shared<UdpFlow>(weak_from_this(), fkey, p.Source(), p.Destination());
          flows_[fkey] = flow;
        }
        auto np = Allocate(udp_by_port_, next_udp_);
        if (!np) return;
        port = *np;
        udp_by_port_.emplace(port, UdpEntry{key, flow, Now()});
        udp_by_key_.emplace(key, port);
      }
    }
    Rewrite(b, p, {fam->peer, port}, {fam->self, fam->udp_port});
    InputAndFlush(b.first(p.Length));
  }

  void Sweep() override {
    TimePoint now = Now();
    std::vector<std::shared_ptr<UdpFlow>> idle;
    {
      std::lock_guard lk(mu_);
      idle = SweepNat(now, o_.UDPTimeout, tcp_by_port_, tcp_by_flow_, flows_);
      for (auto it = udp_by_port_.begin(); it != udp_by_port_.end();) {
        if (it->second.flow->IdleSince(now - o_.UDPTimeout) ||
            now - it->second.last > o_.UDPTimeout) {
          udp_by_key_.erase(it->second.key);
          it = udp_by_port_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : idle) f->Close();
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    if (netif_) netif_->Close();
    std::vector<std::shared_ptr<UdpFlow>> flows;
    {
      std::lock_guard lk(mu_);
      for (auto& [key, flow] : flows_) flows.push_back(flow);
    }
    for (auto& f : flows) f->Close();
    wake_.Close();
    return {};
  }
  bool Wait(TimePoint deadline) override { return writer_done_->WaitUntil(deadline); }

  // From a flow: an answer for the application.
  // Packets for the adapter, in the order they were made: they wait in one bounded list, and
  // one flusher at a time writes them out. The reader flushes itself once its packet has been
  // through the stack (the answers it caused go out at once); what the stack sends at other
  // times (its timers, the tunnel's writes) wakes the writer task.
  void Queue(std::vector<uint8_t> b) {
    if (closed_.load()) return;
    {
      std::lock_guard lk(out_mu_);
      if (out_.size() >= kOutQueue) return;  // dropped, as a full device queue would
      out_.push_back(std::move(b));
    }
    if (t_reading != this) wake_.TrySend(1);
  }
  void Flush() {
    // An adapter with offload takes each packet after an empty virtio header.
    static constexpr uint8_t kPlain[kMaxVirtioHeaderLen] = {};
    const std::span<const uint8_t> plain(kPlain, o_.Device->HeaderLen());
    std::vector<std::vector<uint8_t>> batch;
    std::unique_lock lk(out_mu_);
    if (flushing_) return;
    flushing_ = true;
    while (!out_.empty()) {
      batch.assign(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end()));
      out_.clear();
      lk.unlock();
      for (auto& b : batch)
        if (auto r = o_.Device->WriteFrame(plain, b); r.err && !closed_.load())
          log::Debugln("[TUN] write packet: %s", r.err.Text());
      lk.lock();
    }
    flushing_ = false;
  }
  void RemoveFlow(const Key& key, const UdpFlow* flow) {
    std::lock_guard lk(mu_);
    auto it = flows_.find(key);
    if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
  }

 private:
  struct Family {
    net::IP self, peer;
    uint16_t tcp_port = 0, udp_port = 0;
  };
  Family* FamilyOf(const net::IP& ip) {
    if (ip.Is4()) return v4_.self.IsValid() ? &v4_ : nullptr;
    return v6_.self.IsValid() ? &v6_ : nullptr;
  }
  template <typename Map>
  static std::optional<uint16_t> Allocate(const Map& by_port, uint16_t& next) {
    if (by_port.size() >= kPorts) return std::nullopt;
    for (;;) {
      uint16_t p = next;
      next = next == 65535 ? kFirstPort : static_cast<uint16_t>(next + 1);
      if (!by_port.count(p)) return p;
    }
  }

  // Under the core lock: a packet the stack sent. Only the listener's segments to a
  // rewritten flow leave (rewritten back); the rest (the stack's own neighbour and router
  // messages) has nobody to go to.
  void FromStack(std::vector<uint8_t>& b) {
    auto p = Parse(b);
    if (!p || p->Proto != kProtoTCP || p->Fragment) return;
    Family* fam = FamilyOf(p->Src);
    if (!fam || p->Src != fam->self || p->SrcPort != fam->tcp_port || p->Dst != fam->peer) return;
    // The library offers at most 1460-byte segments, whatever the MTU: its SYN offers what
    // the adapter carries instead, so that the application sends full-sized segments (the
    // library takes any size its window holds).
    if (p->TCPFlags & kTCPSyn)
      if (size_t off = MssOffset(b, *p)) {
        uint16_t mss = LargestSegment(p->Version == 6);
        b[off] = static_cast<uint8_t>(mss >> 8), b[off + 1] = static_cast<uint8_t>(mss);
        uint8_t* cks = b.data() + p->TransportOffset + 16;
        cks[0] = cks[1] = 0;
        uint16_t c = TransportChecksum(b, *p);
        cks[0] = static_cast<uint8_t>(c >> 8), cks[1] = static_cast<uint8_t>(c);
      }
    net::AddrPort src, dst;
    {
      std::lock_guard lk(mu_);
      auto it = tcp_by_port_.find(p->DstPort);
      if (it == tcp_by_port_.end()) return;
      TcpEntry& e = it->second;
      e.last = Now();
      e.answered = true;
      if (p->TCPFlags & kTCPFin) e.fins |= 2;
      if (p->TCPFlags & kTCPRst) e.reset = true;
      src = e.flow.Destination, dst = e.flow.Source;
    }
    Rewrite(b, *p, src, dst);
    b.resize(p->Length);
    Queue(std::move(b));
  }

  // The largest TCP segment an adapter packet holds.
  uint16_t LargestSegment(bool v6) const {
    size_t mtu = std::clamp<size_t>(o_.MTU, 576, 65535);
    return static_cast<uint16_t>(mtu - (v6 ? 60 : 40));
  }

  // Under the core lock: a connection reached the listener.
  lwip::Accept Accepted(net::ConnPtr conn) {
    net::AddrPort remote = conn->RemoteAddr().AddrPort();
    std::optional<Flow> flow;
    uint16_t mss = 0;
    {
      std::lock_guard lk(mu_);
      auto it = tcp_by_port_.find(remote.Port());
      if (it != tcp_by_port_.end()) flow = it->second.flow, mss = it->second.mss;
    }
    Family* fam = FamilyOf(remote.Addr());
    if (!flow || !fam || remote.Addr() != fam->peer || closed_.load()) return {};
    HandlerPtr h = o_.Handler;
    Flow f = *flow;
    Error e = TryStartTask("tun tcp flow", [h, conn, f] {
      h->NewConnection(conn, f);
      conn->Close();
    });
    if (e) return {};
    // Segments as large as both the application and the adapter take.
    return {true, mss ? std::min(mss, LargestSegment(!remote.Addr().Is4())) : uint16_t{0}};
  }

  // Under the core lock: a datagram reached the UDP socket, from the NAT port of its flow.
  void Datagram(const net::AddrPort& from, std::span<const uint8_t> payload) {
    std::shared_ptr<UdpFlow> flow;
    net::AddrPort dst;
    Flow first;
    {
      std::lock_guard lk(mu_);
      auto it = udp_by_port_.find(from.Port());
      if (it == udp_by_port_.end()) return;
      flow = it->second.flow;
      dst = it->second.key.dst;
      first = {it->second.key.src, it->second.key.dst};
    }
    if (!flow->Deliver(dst, payload)) return;
    if (!flow->TakeStart()) return;
    HandlerPtr h = o_.Handler;
    if (Error e = TryStartTask("tun udp flow", [h, flow, first] {
          h->NewPacketConnection(flow, first);
          flow->Close();
        }))
      log::Warnln("[TUN] %s", e.Text());
  }

  Options o_;
  bool tcp_, udp_;
  Family v4_, v6_;
  lwip::NetifPtr netif_;
  std::atomic<bool> closed_{false};
  std::mutex out_mu_;
  std::deque<std::vector<uint8_t>> out_;
  bool flushing_ = false;
  Chan<int> wake_{1};
  // The engine whose reader is handing a packet to the stack on this thread (no task switch
  // can happen meanwhile: the stack's calls never wait).
  static thread_local Engine* t_reading;
  std::shared_ptr<WaitGroup> writer_done_ = std::make_shared<WaitGroup>();

  std::mutex mu_;  // the tables
  std::unordered_map<Key, uint16_t, KeyHash> tcp_by_flow_;
  std::unordered_map<uint16_t, TcpEntry> tcp_by_port_;
  uint16_t next_tcp_ = kFirstPort;
  std::unordered_map<Key, uint16_t, KeyHash> udp_by_key_;
  std::unordered_map<uint16_t, UdpEntry> udp_by_port_;
  uint16_t next_udp_ = kFirstPort;
  std::unordered_map<Key, std::shared_ptr<UdpFlow>, KeyHash> flows_;
};

thread_local Engine* Engine::t_reading = nullptr;

net::IoResult UdpFlow::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  if (!queue_.Touch()) return {0, errors::NetClosing};
  auto pkt = BuildReplyUDP(to, client_, p);
  if (!pkt) return {0, pkt.error()};
  auto e = engine_.lock();
  if (!e) return {0, errors::NetClosing};
  e->Queue(std::move(*pkt));
  return {p.size(), Error()};
}

Error UdpFlow::Close() {
  if (!queue_.Close()) return {};
  if (auto e = engine_.lock()) e->RemoveFlow(key_, this);
  return {};
}

}  // namespace

Result<std::shared_ptr<UserSpace>> StartUserSpace(const Options& o, bool tcp, bool udp) {
  auto e = std::make_shared<Engine>(o, tcp, udp);
  if (Error err = e->Start()) {
    e->Close();
    return err;
  }
  return std::shared_ptr<UserSpace>(e);
}

}  // namespace torvane::tunstack
