// The user-space TCP/IP service on lwIP: the tcpip thread, joined interfaces, TCP connections
// as net::Conn, UDP ports.
#include "core/component/tunstack/lwip.h"

// The library's options header declares its lock functions without C linkage of their own.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>  // tcp_update_rcv_ann_wnd, tcp_ack_now
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/runtime/sync.h"
#include "core/component/tunstack/packet.h"
#include "core/component/tunstack/sender.h"

namespace torvane::tunstack::lwip {

namespace {

// The service: started once, never stopped (the library cannot be shut down).
class Service {
 public:
  static Service& Get() {
    static Service* s = new Service();  // outlives every static destructor that might use it
    return *s;
  }
  std::mutex joined_mu;  // serialises joins, so an address check and the add are one step

 private:
  Service() {
    std::mutex mu;
    std::condition_variable cv;
    bool up = false;
    struct Ctx {
      std::mutex* mu;
      std::condition_variable* cv;
      bool* up;
    } ctx{&mu, &cv, &up};
    tcpip_init(
        [](void* arg) {
          auto* c = static_cast<Ctx*>(arg);
          std::lock_guard lk(*c->mu);
          *c->up = true;
          c->cv->notify_all();
        },
        &ctx);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return up; });
  }
};

// The core lock for a scope. Nothing inside may park: the lock is a thread's mutex.
class CoreLock {
 public:
  CoreLock() { sys_lock_tcpip_core(); }
  ~CoreLock() { sys_unlock_tcpip_core(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

ip_addr_t ToLwip(const net::IP& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  if (ip.Is4()) {
    auto b = ip.As4();
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&a)->addr, b.data(), 4);
  } else {
    auto b = ip.As16();
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&a));
  }
  return a;
}

net::IP FromLwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return net::IP::V6(b);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return net::IP::V4(b);
}

std::vector<uint8_t> Flatten(const pbuf* p) {
  std::vector<uint8_t> out(p->tot_len);
  pbuf_copy_partial(p, out.data(), p->tot_len, 0);
  return out;
}

Error LwipError(std::string_view what, err_t e) { return Errorf("%s: %s", what, lwip_strerr(e)); }

// Read bytes are given back to the receive window in steps of this much.
constexpr size_t kWindowStep = 16 << 10;

// The library's receive window is fixed at build time (64 KiB), but a connection that agreed on
// window scaling can announce more: its window is then kept at up to this much. The library
// offers one scale step (128 KiB) on every SYN; a connection the service dials offers
// kDialScale instead (its SYN is rewritten on the way out and the scale set once the peer
// agrees), since a download through a tunnel whose round trip holds a few milliseconds of
// queueing moves one window a round trip: 128 KiB bounded it below what the tunnel carries.
constexpr u8_t kDialScale = 2;
constexpr tcpwnd_size_t kScaledWindow = 0xFFFF << kDialScale;

// The window a connection is kept at, under the core lock.
tcpwnd_size_t WindowOf(const tcp_pcb* pcb) {
  if (!(pcb->flags & TF_WND_SCALE)) return TCP_WND_MAX(pcb);
  return std::min<tcpwnd_size_t>(kScaledWindow, static_cast<tcpwnd_size_t>(0xFFFF)
                                                    << pcb->rcv_scale);
}

// Under the core lock: n bytes read leave the receive buffer (the first call also widens the
// window to WindowOf); the update is announced at once when it is worth a few segments and the
// sender knows of less than half the window, otherwise with the next acknowledgement.
void Recved(tcp_pcb* pcb, size_t n, bool& widened) {
  const tcpwnd_size_t cap = WindowOf(pcb);
  size_t grown = n;
  if (!widened) {
    widened = true;
    if (cap > TCP_WND_MAX(pcb)) grown += cap - TCP_WND_MAX(pcb);
  }
  pcb->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<size_t>(pcb->rcv_wnd + grown, cap));
  // The wider window rides on the next acknowledgement; an update of its own goes only when the
  // sender may be short of room: the window it knows is under half.
  const tcpwnd_size_t known = pcb->rcv_ann_wnd;
  if (tcp_update_rcv_ann_wnd(pcb) >= std::min<u32_t>(cap / 4, 4 * TCP_MSS) && known < cap / 2) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// Under the core lock, before the close: the library resets a connection whose window is not
// whole (bytes left unread), judged against its build-time window. Narrowing a widened window
// back to that one moves its right edge left, so out-of-order segments queued in the wider
// window go too: once the hole before them filled, the library would take them in past the
// narrowed window (its assertion aborts the process). They were never acknowledged, and the
// closed connection reads no more.
void PrepareClose(tcp_pcb* pcb, bool widened) {
  const tcpwnd_size_t whole = widened ? WindowOf(pcb) : TCP_WND_MAX(pcb);
  if (pcb->rcv_wnd == whole) {
    if (pcb->rcv_wnd != TCP_WND_MAX(pcb) && pcb->ooseq) {
      tcp_segs_free(pcb->ooseq);
      pcb->ooseq = nullptr;
    }
    pcb->rcv_wnd = TCP_WND_MAX(pcb);
  } else if (pcb->rcv_wnd == TCP_WND_MAX(pcb)) {
    pcb->rcv_wnd = TCP_WND_MAX(pcb) - 1;
  }
}

// Selective acknowledgements, which the library as built here neither offers nor sends. Without
// them a peer that loses several segments of a window (a lossy tunnel) repairs one hole a round
// trip and times out on the rest. The service adds them on the way in and out: every SYN it
// sends offers them; a connection whose peer's SYN-ACK agrees has its pure acknowledgements
// carry the blocks of its out-of-order queue, the block of the latest segment first.
constexpr uint8_t kOptNop = 1, kOptWindowScale = 3, kOptSackPermitted = 4, kOptSack = 5;
constexpr size_t kSackBlocks = 4;  // what fits the 40 option bytes without timestamps
// Outgoing packets this short are looked at (a pure ACK or a SYN of either family).
constexpr size_t kOptionsProbe = kIPv6HeaderLen + 60;
size_t g_sack_conns = 0;  // attached connections with sack set, under the core lock

// The senders of connections whose peer agreed to selective acknowledgements (sender.h), by
// connection, under the core lock. A connection keeps its sender past its Close while the
// library still sends what was queued; the clock forgets those the library has let go.
std::unordered_map<const tcp_pcb*, std::unique_ptr<Sender>> g_senders;
bool g_tick_armed = false;  // the clock's next tick is set (or runs now)
constexpr u32_t kTickMs = 2;

// The connection's sender, or null.
Sender* SenderOf(const tcp_pcb* pcb) {
  if (g_senders.empty()) return nullptr;
  auto it = g_senders.find(pcb);
  if (it == g_senders.end()) return nullptr;
  if (!it->second->Owns(pcb)) {
    g_senders.erase(it);
    return nullptr;
  }
  return it->second.get();
}

// Resets a connection the library no longer reports to us (its callbacks detached): its
// sender goes with it, before another connection can take the freed memory.
void Abort(tcp_pcb* pcb) {
  g_senders.erase(pcb);
  tcp_abort(pcb);
}

// Out of the interface the connection is bound to (defined with the interfaces).
void SendOut(const tcp_pcb* pcb, std::vector<uint8_t>& packet);

// The clock of the senders: every few milliseconds while segments are in flight, on the tcpip
// thread (where the library's timers run, with the core lock held).
void Tick(void*) {
  if (g_senders.empty()) {
    g_tick_armed = false;
    return;
  }
  std::unordered_set<const tcp_pcb*> active;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) active.insert(pcb);
  const TimePoint now = Now();
  bool busy = false;
  for (auto it = g_senders.begin(); it != g_senders.end();) {
    auto* pcb = const_cast<tcp_pcb*>(it->first);
    if (!active.count(pcb) || !it->second->Owns(pcb)) {
      it = g_senders.erase(it);
      continue;
    }
    Sender& s = *it->second;
    ++it;
    if (!s.Busy()) continue;
    s.Repair(pcb, now, [pcb](std::vector<uint8_t>& b) { SendOut(pcb, b); });
    busy |= s.Busy();
  }
  // Segments sent during the tick did not arm it again: it was still set.
  g_tick_armed = busy;
  if (busy) sys_timeout(kTickMs, &Tick, nullptr);
}

// Starts the clock from any thread under the core lock: the tcpip thread arms its timer (a
// timer added elsewhere would wait for the thread's next wake-up).
void ArmTick() {
  if (g_tick_armed) return;
  g_tick_armed = true;
  if (tcpip_try_callback([](void*) { sys_timeout(kTickMs, &Tick, nullptr); }, nullptr) != ERR_OK)
    g_tick_armed = false;
}

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}

// The value of the option kind in the TCP header of p (in b), when the header carries it whole.
std::optional<std::span<const uint8_t>> TcpOption(std::span<const uint8_t> b, const Packet& p,
                                                  uint8_t kind) {
  for (size_t i = p.TransportOffset + 20; i < p.PayloadOffset;) {
    const uint8_t k = b[i];
    if (k == 0) break;
    if (k == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= p.PayloadOffset || b[i + 1] < 2 || i + b[i + 1] > p.PayloadOffset) break;
    if (k == kind) return b.subspan(i + 2, b[i + 1] - 2);
    i += b[i + 1];
  }
  return std::nullopt;
}

// Puts opts (a multiple of four bytes) at the end of the TCP header of p, a packet without
// payload the library just built: lengths and checksums follow. False when they do not fit.
bool AppendTcpOptions(std::vector<uint8_t>& b, const Packet& p, std::span<const uint8_t> opts) {
  const size_t t = p.TransportOffset;
  const size_t header = p.PayloadOffset - t;
  if (p.Length != b.size() || p.PayloadLength || opts.size() % 4 || header + opts.size() > 60 ||
      (p.Version == 6 && t != kIPv6HeaderLen))
    return false;
  b.insert(b.begin() + static_cast<ptrdiff_t>(p.PayloadOffset), opts.begin(), opts.end());
  b[t + 12] = static_cast<uint8_t>((header + opts.size()) / 4 << 4 | (b[t + 12] & 0x0f));
  if (p.Version == 4) {
    Store16(&b[2], static_cast<uint16_t>(b.size()));
    Store16(&b[10], 0);
    Store16(&b[10], Checksum(std::span(b).first(t)));
  } else {
    Store16(&b[4], static_cast<uint16_t>(b.size() - kIPv6HeaderLen));
  }
  Store16(&b[t + 16], 0);
  auto q = Parse(b);
  if (!q) return false;
  Store16(&b[t + 16], TransportChecksum(b, *q));
  return true;
}

// The connection of the service that a TCP packet of interface n belongs to (inbound: sent to
// the interface), under the core lock. The library moves the pcb of each segment it takes to
// the front of its list, so a busy connection is found at once.
tcp_pcb* FindPcb(const netif* n, const Packet& p, bool inbound) {
  const net::AddrPort local = inbound ? p.Destination() : p.Source();
  const net::AddrPort remote = inbound ? p.Source() : p.Destination();
  const ip_addr_t lip = ToLwip(local.Addr()), rip = ToLwip(remote.Addr());
  const u8_t idx = netif_get_index(n);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
    if (pcb->local_port == local.Port() && pcb->remote_port == remote.Port() &&
        (pcb->netif_idx == NETIF_NO_INDEX || pcb->netif_idx == idx) &&
        ip_addr_cmp(&pcb->remote_ip, &rip) && ip_addr_cmp(&pcb->local_ip, &lip))
      return pcb;
  return nullptr;
}

// What a TCP connection shares with the library's callbacks. pcb is touched only under the
// core lock; the rest under mu.
struct TcpState;
// While Input takes a packet that more of its batch follow (core lock): the connections whose
// acknowledgements or reader's wake wait for the end of the batch.
std::vector<std::shared_ptr<TcpState>>* g_batch = nullptr;
// Acknowledgements a batch holds back in a row, at most: one then covers up to 18 segments
// (about 26 KiB), and the sender's window moves on at least that often.
constexpr uint32_t kHeldSegments = 16;

struct TcpState {
  tcp_pcb* pcb = nullptr;
  std::shared_ptr<TcpState> keep;  // the library's reference, while pcb is attached

  std::mutex mu;
  CondVar cv;
  std::deque<std::vector<uint8_t>> rx;
  size_t rx_off = 0;     // into rx.front()
  size_t consumed = 0;   // bytes read whose room the window has not got back yet
  bool widened = false;  // the window was raised past the build-time one (core lock)
  bool eof = false;      // the peer finished sending
  bool connected = false;
  bool closed = false;      // Close was called
  bool write_shut = false;  // CloseWrite was called
  Error failure;            // reset or aborted
  uint64_t sent = 0;        // acknowledged writes, to wake waiting writers
  // Core lock: the peer agreed to selective acknowledgements (counted in g_sack_conns while
  // attached), and where the last segment past a hole began (its block is reported first).
  bool sack = false;
  uint32_t last_ooseq = 0;
  // Core lock: in-order segments whose acknowledgement waits for the end of the batch they came
  // in, and whether the reader's wake waits for it too.
  uint32_t held = 0;
  bool batched = false;  // listed in the batch
  TimePoint read_deadline = kNoDeadline, write_deadline = kNoDeadline;
  net::AddrPort local, remote;

  static TcpState* Of(void* arg) { return static_cast<TcpState*>(arg); }

  // Under the core lock: the pcb's callbacks point here.
  void Attach(tcp_pcb* p, std::shared_ptr<TcpState> self) {
    pcb = p;
    keep = std::move(self);
    tcp_arg(p, this);
    tcp_recv(p, &OnRecv);
    tcp_sent(p, &OnSent);
    tcp_err(p, &OnErr);
    tcp_nagle_disable(p);
  }
  // Under the core lock: the pcb no longer reaches this state.
  std::shared_ptr<TcpState> Detach() {
    if (pcb) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      pcb = nullptr;
    }
    ForgetSack();
    return std::move(keep);
  }
  // Under the core lock, as the pcb goes.
  void ForgetSack();

  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    TcpState* s = Of(arg);
    if (!s) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    std::lock_guard lk(s->mu);
    if (!p) {
      s->eof = true;
    } else {
      if (p->tot_len) s->rx.push_back(Flatten(p));
      pbuf_free(p);
    }
    if (g_batch && s->keep) {
      // More packets of the batch follow: one wake for all of them, at its end.
      if (!std::exchange(s->batched, true)) g_batch->push_back(s->keep);
      return ERR_OK;
    }
    s->cv.notify_all();
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    if (TcpState* s = Of(arg)) {
      std::lock_guard lk(s->mu);
      ++s->sent;
      if (g_batch && s->keep) {
        // The writer wakes once for the acknowledgements of the whole batch.
        if (!std::exchange(s->batched, true)) g_batch->push_back(s->keep);
        return ERR_OK;
      }
      s->cv.notify_all();
    }
    return ERR_OK;
  }
  // The library has freed the pcb already.
  static void OnErr(void* arg, err_t err) {
    TcpState* s = Of(arg);
    if (!s) return;
    if (s->pcb) g_senders.erase(s->pcb);
    s->pcb = nullptr;
    s->ForgetSack();
    std::shared_ptr<TcpState> hold = std::move(s->keep);
    std::lock_guard lk(s->mu);
    if (!s->failure) {
      s->failure = err == ERR_RST       ? ErrnoError(ECONNRESET)
                   : err == ERR_ABRT    ? ErrnoError(ECONNABORTED)
                   : err == ERR_TIMEOUT ? ErrnoError(ETIMEDOUT)
                   : !s->connected      ? ErrnoError(ECONNREFUSED)
                                        : ErrnoError(ECONNRESET);
    }
    s->cv.notify_all();
  }
  static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t) {
    // The SYN offered kDialScale (AddTcpOptions): once the peer agreed, the windows announced
    // from here on are scaled by it (the library set its own build-time scale, and announces
    // the acknowledgement of the SYN-ACK only after this returns).
    if (pcb && (pcb->flags & TF_WND_SCALE)) pcb->rcv_scale = kDialScale;
    if (TcpState* s = Of(arg)) {
      std::lock_guard lk(s->mu);
      s->connected = true;
      s->cv.notify_all();
    }
    return ERR_OK;
  }
};

void TcpState::ForgetSack() {
  if (sack) {
    sack = false;
    --g_sack_conns;
  }
}

// The SACK option for pcb's out-of-order queue (empty when nothing is queued past a hole):
// the block holding the latest out-of-order segment first, then the others from the lowest.
std::vector<uint8_t> SackOption(const tcp_pcb* pcb, uint32_t latest) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // Received segments keep their header converted to host order by the library.
  for (const tcp_seg* seg = pcb->ooseq; seg && ranges.size() < 64; seg = seg->next) {
    const uint32_t left = seg->tcphdr->seqno;
    const uint32_t right = left + TCP_TCPLEN(seg);
    if (!TCP_SEQ_GT(right, pcb->rcv_nxt)) continue;
    if (!ranges.empty() && !TCP_SEQ_LT(ranges.back().second, left)) {
      if (TCP_SEQ_GT(right, ranges.back().second)) ranges.back().second = right;
    } else {
      ranges.emplace_back(TCP_SEQ_GT(left, pcb->rcv_nxt) ? left : pcb->rcv_nxt, right);
    }
  }
  std::erase_if(ranges, [&](const auto& r) { return r.first == pcb->rcv_nxt; });
  if (ranges.empty()) return {};
  auto first = std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) {
    return TCP_SEQ_GEQ(latest, r.first) && TCP_SEQ_LT(latest, r.second);
  });
  if (first != ranges.end()) std::rotate(ranges.begin(), first, first + 1);
  const size_t n = std::min(ranges.size(), kSackBlocks);
  std::vector<uint8_t> opt(4 + 8 * n);
  opt[0] = kOptNop;
  opt[1] = kOptNop;
  opt[2] = kOptSack;
  opt[3] = static_cast<uint8_t>(2 + 8 * n);
  for (size_t i = 0; i < n; ++i) {
    Store32(&opt[4 + 8 * i], ranges[i].first);
    Store32(&opt[8 + 8 * i], ranges[i].second);
  }
  return opt;
}

// The connection state of a pcb, or null: only a pcb attached to a TcpState has its receive
// callback. A connection the library accepted but we have not taken yet still carries its
// listener's argument, which is no TcpState.
TcpState* StateOf(const tcp_pcb* pcb) {
  return pcb->recv == &TcpState::OnRecv ? TcpState::Of(pcb->callback_arg) : nullptr;
}

// Under the core lock, on a packet n's stack is about to send: a SYN offers selective
// acknowledgements, a pure acknowledgement of a connection that agreed to them carries its
// blocks.
void AddTcpOptions(const netif* n, std::vector<uint8_t>& b) {
  auto p = Parse(b);
  if (!p || p->Proto != kProtoTCP || p->Fragment || p->PayloadLength || (p->TCPFlags & kTCPRst))
    return;
  if ((p->TCPFlags & kTCPSyn) && !(p->TCPFlags & kTCPAck)) {
    // Only dialed connections send a SYN: their window scale is the wider one.
    if (auto ws = TcpOption(b, *p, kOptWindowScale); ws && ws->size() == 1)
      b[static_cast<size_t>(ws->data() - b.data())] = kDialScale;
    const uint8_t permitted[] = {kOptNop, kOptNop, kOptSackPermitted, 2};
    if (!AppendTcpOptions(b, *p, permitted)) {
      Store16(&b[p->TransportOffset + 16], 0);
      Store16(&b[p->TransportOffset + 16], TransportChecksum(b, *p));
    }
    return;
  }
  if (!g_sack_conns || !(p->TCPFlags & kTCPAck) || (p->TCPFlags & kTCPSyn)) return;
  tcp_pcb* pcb = FindPcb(n, *p, false);
  if (!pcb || !pcb->ooseq) return;
  const TcpState* s = StateOf(pcb);
  if (!s || !s->sack) return;
  if (auto opt = SackOption(pcb, s->last_ooseq); !opt.empty()) AppendTcpOptions(b, *p, opt);
}

// The SACK blocks of an incoming segment (at most four; none when the option is malformed).
size_t SackBlocks(std::span<const uint8_t> b, const Packet& p,
                  std::array<std::pair<uint32_t, uint32_t>, kSackBlocks>& out) {
  auto v = TcpOption(b, p, kOptSack);
  if (!v || v->empty() || v->size() % 8) return 0;
  size_t n = 0;
  for (size_t j = 0; j + 8 <= v->size() && n < out.size(); j += 8)
    out[n++] = {Load32(&(*v)[j]), Load32(&(*v)[j + 4])};
  return n;
}

// What Input learns of a TCP segment before the library takes it, under the core lock: a
// SYN-ACK agreeing to selective acknowledgements marks its connection and gives it a sender;
// the sender reads every acknowledgement first; a segment for a connection with a hole is
// watched, so that its acknowledgement goes at once (the library would hold it until its
// 250 ms timer when the segment fills the hole, and the peer's recovery waits on it).
struct Watched {
  tcp_pcb* pcb = nullptr;
  std::shared_ptr<TcpState> state;
  tcp_pcb* sending = nullptr;      // its sender repairs once the library took the segment
  tcp_pcb* established = nullptr;  // its segment size is fitted to the interface
  // Its pending acknowledgement was taken for the batch's end: given back when the library
  // did not take the segment after all.
  tcp_pcb* held = nullptr;
  uint32_t held_seq = 0;
  std::shared_ptr<TcpState> held_state;
};
Watched BeforeInput(const netif* n, std::span<const uint8_t> b) {
  auto p = Parse(b);
  if (!p || p->Proto != kProtoTCP || p->Fragment || (p->TCPFlags & kTCPRst)) return {};
  const bool syn_ack = (p->TCPFlags & (kTCPSyn | kTCPAck)) == (kTCPSyn | kTCPAck);
  const bool acks = !(p->TCPFlags & kTCPSyn) && (p->TCPFlags & kTCPAck) && !g_senders.empty();
  if (!syn_ack && !p->PayloadLength && !acks) return {};
  tcp_pcb* pcb = FindPcb(n, *p, true);
  if (!pcb) return {};
  Watched w;
  if (acks)
    if (Sender* snd = SenderOf(pcb)) {
      std::array<std::pair<uint32_t, uint32_t>, kSackBlocks> blocks;
      const size_t k = SackBlocks(b, *p, blocks);
      snd->Acked(pcb, Load32(&b[p->TransportOffset + 8]), std::span(blocks).first(k), Now());
      w.sending = pcb;
    }
  TcpState* s = StateOf(pcb);
  if (!s) return w;
  if (syn_ack) {
    if (pcb->state != SYN_SENT) return w;
    w.established = pcb;
    if (!s->sack && TcpOption(b, *p, kOptSackPermitted)) {
      s->sack = true;
      ++g_sack_conns;
      g_senders[pcb] = std::make_unique<Sender>(pcb);
    }
    return w;
  }
  if (!p->PayloadLength) return w;
  const uint32_t seq = Load32(&b[p->TransportOffset + 4]);
  if (seq != pcb->rcv_nxt) s->last_ooseq = seq;
  if (g_batch && seq == pcb->rcv_nxt && !pcb->ooseq && !(p->TCPFlags & kTCPFin) &&
      (pcb->flags & TF_ACK_DELAY) && s->held < kHeldSegments && s->keep) {
    // The library acknowledges every second segment at once; inside a batch the one
    // acknowledgement at its end does for all of them (half the packets back, or fewer).
    tcp_clear_flags(pcb, TF_ACK_DELAY);
    ++s->held;
    if (!std::exchange(s->batched, true)) g_batch->push_back(s->keep);
    w.held = pcb;
    w.held_seq = seq;
    w.held_state = s->keep;
    return w;
  }
  s->held = 0;
  if (!pcb->ooseq) return w;
  w.pcb = pcb;
  w.state = s->keep;
  return w;
}
// Whether pcb is still a connection of the library (a reset may have freed it during input).
bool Active(const tcp_pcb* pcb) {
  for (const tcp_pcb* p = tcp_active_pcbs; p; p = p->next)
    if (p == pcb) return true;
  return false;
}
void AfterInput(const Watched& w) {
  if (w.held && w.held_state->pcb == w.held && w.held->rcv_nxt == w.held_seq)
    tcp_set_flags(w.held, TF_ACK_DELAY);
  // The library takes the segment size the peer offers on its SYN-ACK without the interface's
  // MTU (the route it asks for is not the interface the connection is bound to), and its IP
  // layer then cuts every full segment into two fragments: a tunnel carries twice the packets,
  // and losing either loses the segment.
  if (tcp_pcb* pcb = w.established; pcb && Active(pcb))
    if (const netif* n = netif_get_by_index(pcb->netif_idx)) {
      const u16_t headers = IP_IS_V6_VAL(pcb->remote_ip) ? 60 : 40;
      if (n->mtu > headers + 536 && pcb->mss > n->mtu - headers)
        pcb->mss = static_cast<u16_t>(n->mtu - headers);
    }
  if (w.state && w.state->pcb == w.pcb && (w.pcb->flags & TF_ACK_DELAY)) {
    tcp_ack_now(w.pcb);
    tcp_output(w.pcb);
  }
  if (tcp_pcb* pcb = w.sending; pcb && Active(pcb))
    if (Sender* snd = SenderOf(pcb)) {
      snd->Repair(pcb, Now(), [pcb](std::vector<uint8_t>& b) { SendOut(pcb, b); });
      if (snd->Busy()) ArmTick();
    }
}

class TcpConn final : public net::Conn {
 public:
  explicit TcpConn(std::shared_ptr<TcpState> s) : s_(std::move(s)) {}
  ~TcpConn() override { Close(); }

  net::IoResult Read(std::span<uint8_t> p) override {
    size_t n = 0, opened = 0;
    {
      std::unique_lock lk(s_->mu);
      for (;;) {
        if (s_->closed) return {0, errors::NetClosing};
        if (s_->read_deadline != kNoDeadline && Now() >= s_->read_deadline)
          return {0, errors::Timeout};
        if (!s_->rx.empty() || p.empty()) break;
        if (s_->failure) return {0, s_->failure};
        if (s_->eof) return {0, errors::EOF_};
        // Before waiting, the window gets back everything read so far.
        if (s_->consumed) {
          size_t k = std::exchange(s_->consumed, 0);
          lk.unlock();
          OpenWindow(k);
          lk.lock();
          continue;
        }
        s_->cv.wait_until(lk, s_->read_deadline);
      }
      while (n < p.size() && !s_->rx.empty()) {
        auto& front = s_->rx.front();
        size_t k = std::min(p.size() - n, front.size() - s_->rx_off);
        std::memcpy(p.data() + n, front.data() + s_->rx_off, k);
        n += k;
        s_->rx_off += k;
        if (s_->rx_off == front.size()) {
          s_->rx.pop_front();
          s_->rx_off = 0;
        }
      }
      // The bytes have left the stack: the window opens by as much, a quarter window at a
      // time (or before the next wait), which spares the core lock most reads.
      s_->consumed += n;
      if (s_->consumed >= kWindowStep) opened = std::exchange(s_->consumed, 0);
    }
    if (opened) OpenWindow(opened);
    return {n, {}};
  }

  void OpenWindow(size_t n) {
    CoreLock core;
    if (s_->pcb) Recved(s_->pcb, n, s_->widened);
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size() || p.empty()) {
      uint64_t seen = 0;
      {
        CoreLock core;
        {
          std::lock_guard lk(s_->mu);
          if (s_->closed) return {done, errors::NetClosing};
          if (s_->write_shut) return {done, errors::ClosedPipe};
          if (s_->failure) return {done, s_->failure};
          if (s_->write_deadline != kNoDeadline && Now() >= s_->write_deadline)
            return {done, errors::Timeout};
          seen = s_->sent;
        }
        if (!s_->pcb) return {done, errors::NetClosing};
        if (p.empty()) return {0, {}};
        size_t room = tcp_sndbuf(s_->pcb);
        if (tcp_sndqueuelen(s_->pcb) + 2 >= TCP_SND_QUEUELEN) room = 0;
        size_t n = std::min({room, p.size() - done, size_t{0xffff}});
        if (n) {
          err_t e = tcp_write(s_->pcb, p.data() + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
          if (e == ERR_OK) {
            done += n;
            tcp_output(s_->pcb);
            continue;
          }
          if (e != ERR_MEM) return {done, LwipError("write", e)};
        }
      }
      // No room: wait until the peer acknowledges something (or the end of the connection).
      std::unique_lock lk(s_->mu);
      for (;;) {
        if (s_->sent != seen || s_->closed || s_->failure) break;
        if (s_->write_deadline != kNoDeadline && Now() >= s_->write_deadline)
          return {done, errors::Timeout};
        s_->cv.wait_until(lk, s_->write_deadline);
      }
    }
    return {done, {}};
  }

  Error Close() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return {};
      s_->closed = true;
      s_->cv.notify_all();
    }
    size_t consumed = 0;
    {
      std::lock_guard lk(s_->mu);
      consumed = std::exchange(s_->consumed, 0);
    }
    std::shared_ptr<TcpState> hold;
    CoreLock core;
    if (tcp_pcb* pcb = s_->pcb) {
      // What was read is given back first: only bytes left unread make the close a reset.
      if (consumed) Recved(pcb, consumed, s_->widened);
      PrepareClose(pcb, s_->widened);
      hold = s_->Detach();
      // Sends what is queued, then FIN; a reset instead when received bytes were left unread.
      if (tcp_close(pcb) != ERR_OK)
        Abort(pcb);
      else if (!g_senders.empty() && !Active(pcb))  // freed at once (a reset, or not open yet)
        g_senders.erase(pcb);
    }
    return {};
  }

  Error WaitReadable() override {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (s_->closed) return errors::NetClosing;
      if (!s_->rx.empty() || s_->failure || s_->eof) return {};
      if (s_->read_deadline != kNoDeadline && Now() >= s_->read_deadline) return errors::Timeout;
      s_->cv.wait_until(lk, s_->read_deadline);
    }
  }

  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return errors::NetClosing;
      if (s_->write_shut) return {};
      s_->write_shut = true;
      s_->cv.notify_all();
    }
    CoreLock core;
    if (!s_->pcb) return errors::NetClosing;
    if (err_t e = tcp_shutdown(s_->pcb, 0, 1); e != ERR_OK) return LwipError("shutdown", e);
    tcp_output(s_->pcb);
    return {};
  }

  net::Addr LocalAddr() const override { return net::Addr::TCP(s_->local); }
  net::Addr RemoteAddr() const override { return net::Addr::TCP(s_->remote); }
  Error SetDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->read_deadline = s_->write_deadline = t;
    s_->cv.notify_all();
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->read_deadline = t;
    s_->cv.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->write_deadline = t;
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<TcpState> s_;
};

class JoinedNetif;

struct Listener {
  JoinedNetif* owner = nullptr;
  bool v6 = false;
  AcceptFn accept;
  DatagramFn receive;
  tcp_pcb* tcp = nullptr;
  udp_pcb* udp = nullptr;
};

class JoinedNetif final : public Netif {
 public:
  explicit JoinedNetif(NetifConfig c) : c_(std::move(c)) { std::memset(&nif_, 0, sizeof nif_); }
  ~JoinedNetif() override { Close(); }

  // Under the core lock.
  Error Add() {
    for (netif* n = netif_list; n; n = n->next) {
      if (c_.Shared && IsOurs(n) && static_cast<JoinedNetif*>(n->state)->c_.Shared) continue;
      if (c_.Inet4.IsValid() && ip4_addr_get_u32(netif_ip4_addr(n)) != 0 &&
          FromLwip(*netif_ip_addr4(n)) == c_.Inet4.Addr())
        return Errorf("user-space stack: %s is the address of another interface",
                      c_.Inet4.Addr().String());
      for (int i = 0; c_.Inet6.IsValid() && i < LWIP_IPV6_NUM_ADDRESSES; ++i)
        if (!ip6_addr_isinvalid(netif_ip6_addr_state(n, i)) &&
            FromLwip(*netif_ip_addr6(n, i)) == c_.Inet6.Addr())
          return Errorf("user-space stack: %s is the address of another interface",
                        c_.Inet6.Addr().String());
    }
    ip_addr_t ip = ToLwip(c_.Inet4.IsValid() ? c_.Inet4.Addr() : net::IP::V4(0, 0, 0, 0));
    ip4_addr_t mask;
    ip4_addr_set_u32(&mask,
                     c_.Inet4.IsValid()
                         ? lwip_htonl(c_.Inet4.Bits() == 0 ? 0 : ~0u << (32 - c_.Inet4.Bits()))
                         : 0);
    ip4_addr_t gw;
    ip4_addr_set_zero(&gw);
    if (!netif_add(&nif_, ip_2_ip4(&ip), &mask, &gw, this, &Init, &ip_input))
      return Error::New("user-space stack: cannot add the interface");
    added_ = true;
    if (c_.Inet6.IsValid()) {
      ip_addr_t a6 = ToLwip(c_.Inet6.Addr());
      netif_ip6_addr_set(&nif_, 0, ip_2_ip6(&a6));
      netif_ip6_addr_set_state(&nif_, 0, IP6_ADDR_PREFERRED);
    }
    netif_set_link_up(&nif_);
    netif_set_up(&nif_);
    return {};
  }

  void Input(std::span<const uint8_t> packet, bool more) override {
    CoreLock core;
    if (!added_) return;
    if (!packet.empty() && packet.size() <= 0xffff) {
      if (pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM)) {
        pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
        if (more) g_batch = &batch_;
        const Watched w = BeforeInput(&nif_, packet);
        ip_input(p, &nif_);  // takes p
        g_batch = nullptr;
        AfterInput(w);
      }
    }
    if (!more) EndBatch();
  }

  Result<uint16_t> ListenTCP(bool v6, AcceptFn accept) override {
    auto l = std::make_unique<Listener>();
    l->owner = this;
    l->v6 = v6;
    l->accept = std::move(accept);
    CoreLock core;
    if (!added_) return errors::NetClosing;
    const net::Prefix& pre = v6 ? c_.Inet6 : c_.Inet4;
    if (!pre.IsValid()) return Errorf("user-space stack: no %s address", v6 ? "IPv6" : "IPv4");
    tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) return Error::New("user-space stack: out of memory");
    ip_addr_t a = ToLwip(pre.Addr());
    tcp_bind_netif(pcb, &nif_);
    if (err_t e = tcp_bind(pcb, &a, 0); e != ERR_OK) {
      tcp_close(pcb);
      return LwipError("user-space stack: bind", e);
    }
    uint16_t port = pcb->local_port;
    err_t e = ERR_OK;
    tcp_pcb* lp = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
    if (!lp) {
      tcp_close(pcb);
      return LwipError("user-space stack: listen", e);
    }
    tcp_arg(lp, l.get());
    tcp_accept(lp, &OnAccept);
    l->tcp = lp;
    listeners_.push_back(std::move(l));
    return port;
  }

  Result<uint16_t> BindUDP(bool v6, DatagramFn receive) override {
    auto l = std::make_unique<Listener>();
    l->owner = this;
    l->v6 = v6;
    l->receive = std::move(receive);
    CoreLock core;
    if (!added_) return errors::NetClosing;
    const net::Prefix& pre = v6 ? c_.Inet6 : c_.Inet4;
    if (!pre.IsValid()) return Errorf("user-space stack: no %s address", v6 ? "IPv6" : "IPv4");
    udp_pcb* pcb = udp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) return Error::New("user-space stack: out of memory");
    ip_addr_t a = ToLwip(pre.Addr());
    udp_bind_netif(pcb, &nif_);
    if (err_t e = udp_bind(pcb, &a, 0); e != ERR_OK) {
      udp_remove(pcb);
      return LwipError("user-space stack: bind", e);
    }
    udp_recv(pcb, &OnDatagram, l.get());
    l->udp = pcb;
    uint16_t port = pcb->local_port;
    listeners_.push_back(std::move(l));
    return port;
  }

  Error SendUDP(uint16_t port, const net::AddrPort& to, std::span<const uint8_t> payload) override {
    if (payload.size() > 0xffff - 8) return Error::New("user-space stack: datagram too long");
    const net::IP dst = to.Addr().Unmap();
    const bool v6 = !dst.Is4();
    CoreLock core;
    if (!added_) return errors::NetClosing;
    Listener* l = UdpListener(v6, port);
    if (!l) return errors::NetClosing;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
    if (!p) return Error::New("user-space stack: out of memory");
    pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
    ip_addr_t a = ToLwip(dst);
    err_t e = udp_sendto_if(l->udp, p, &a, to.Port(), &nif_);
    pbuf_free(p);
    // A full output queue drops datagrams on the way out: UDP promises no more.
    if (e != ERR_OK && e != ERR_MEM) return LwipError("user-space stack: send", e);
    return {};
  }

  void UnbindUDP(bool v6, uint16_t port) override {
    CoreLock core;
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      Listener* l = it->get();
      if (l->udp && l->v6 == v6 && l->udp->local_port == port) {
        udp_remove(l->udp);
        listeners_.erase(it);
        return;
      }
    }
  }

  Result<net::ConnPtr> DialTCP(const net::AddrPort& dst, TimePoint deadline) override {
    auto s = std::make_shared<TcpState>();
    {
      CoreLock core;
      if (!added_) return errors::NetClosing;
      bool v6 = !dst.Addr().Unmap().Is4();
      const net::Prefix& pre = v6 ? c_.Inet6 : c_.Inet4;
      if (!pre.IsValid())
        return Errorf("dial %s: no %s address", dst.String(), v6 ? "IPv6" : "IPv4");
      tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
      if (!pcb) return Error::New("user-space stack: out of memory");
      ip_addr_t a = ToLwip(pre.Addr());
      tcp_bind_netif(pcb, &nif_);
      if (err_t e = tcp_bind(pcb, &a, 0); e != ERR_OK) {
        tcp_close(pcb);
        return LwipError("dial: bind", e);
      }
      s->local = {pre.Addr(), pcb->local_port};
      s->remote = {dst.Addr().Unmap(), dst.Port()};
      s->Attach(pcb, s);
      ip_addr_t to = ToLwip(s->remote.Addr());
      if (err_t e = tcp_connect(pcb, &to, dst.Port(), &TcpState::OnConnected); e != ERR_OK) {
        s->Detach();
        Abort(pcb);
        return LwipError("dial", e);
      }
      conns_.push_back(s);
      PruneConns();
    }
    auto conn = std::make_shared<TcpConn>(s);
    std::unique_lock lk(s->mu);
    for (;;) {
      if (s->connected) return net::ConnPtr(conn);
      if (s->failure) return Errorf("dial %s: %s", dst.String(), s->failure.Text());
      if (Now() >= deadline) break;
      s->cv.wait_until(lk, deadline);
    }
    lk.unlock();
    conn->Close();
    return Errorf("dial %s: %s", dst.String(), errors::Timeout.Text());
  }

  void Close() override {
    CoreLock core;
    if (!added_) return;
    added_ = false;
    for (auto& l : listeners_) {
      if (l->tcp) tcp_close(l->tcp);
      if (l->udp) udp_remove(l->udp);
    }
    listeners_.clear();
    // Reset the connections that are still attached; their readers and writers wake with an
    // error.
    for (auto& w : conns_)
      if (auto s = w.lock(); s && s->pcb) {
        tcp_pcb* pcb = s->pcb;
        auto hold = s->Detach();
        Abort(pcb);
        std::lock_guard lk(s->mu);
        if (!s->failure) s->failure = ErrnoError(ECONNABORTED);
        s->cv.notify_all();
      }
    conns_.clear();
    netif_remove(&nif_);
  }

 private:
  static err_t Init(netif* n) {
    auto* self = static_cast<JoinedNetif*>(n->state);
    n->name[0] = 't';
    n->name[1] = 'v';
    n->mtu = static_cast<u16_t>(std::min<uint32_t>(self->c_.MTU, 0xffff));
#if LWIP_IPV6
    n->mtu6 = n->mtu;
    n->ip6_autoconfig_enabled = 0;
#endif
    n->flags = 0;
    n->output = &Output4;
    n->output_ip6 = &Output6;
    return ERR_OK;
  }
  static void Emit(netif* n, pbuf* p) {
    auto* self = static_cast<JoinedNetif*>(n->state);
    if (!self->added_ || !self->c_.Output) return;
    std::vector<uint8_t> b = Flatten(p);
    if (b.size() <= kOptionsProbe) AddTcpOptions(n, b);
    if (!g_senders.empty()) NoteSent(n, b);
    self->c_.Output(b);
  }
  // A data segment of a connection with a sender: it keeps the segment's time.
  static void NoteSent(const netif* n, std::span<const uint8_t> b) {
    auto p = Parse(b);
    if (!p || p->Proto != kProtoTCP || p->Fragment || !p->PayloadLength) return;
    tcp_pcb* pcb = FindPcb(n, *p, false);
    Sender* s = pcb ? SenderOf(pcb) : nullptr;
    if (!s) return;
    s->Sent(Load32(&b[p->TransportOffset + 4]), static_cast<uint32_t>(p->PayloadLength), Now());
    ArmTick();
  }

 public:
  // A packet of the connection out of its interface, when that is one of ours and joined.
  static void SendOf(const tcp_pcb* pcb, std::vector<uint8_t>& b) {
    netif* n = netif_get_by_index(pcb->netif_idx);
    if (!n || !IsOurs(n)) return;
    auto* self = static_cast<JoinedNetif*>(n->state);
    if (self->added_ && self->c_.Output) self->c_.Output(b);
  }

 private:
  static err_t Output4(netif* n, pbuf* p, const ip4_addr_t*) {
    Emit(n, p);
    return ERR_OK;
  }
  static err_t Output6(netif* n, pbuf* p, const ip6_addr_t*) {
    Emit(n, p);
    return ERR_OK;
  }

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* l = static_cast<Listener*>(arg);
    if (!l || err != ERR_OK || !pcb) return ERR_VAL;
    auto s = std::make_shared<TcpState>();
    s->local = {FromLwip(pcb->local_ip), pcb->local_port};
    s->remote = {FromLwip(pcb->remote_ip), pcb->remote_port};
    s->connected = true;
    s->Attach(pcb, s);
    l->owner->conns_.push_back(s);
    l->owner->PruneConns();
    net::ConnPtr conn = std::make_shared<TcpConn>(s);
    Accept a = l->accept(conn);
    if (a.Take) {
      if (a.MaxSegment >= 536) pcb->mss = a.MaxSegment;
      return ERR_OK;
    }
    // Refused: reset it here (the connection's own Close would take the core lock again).
    {
      std::lock_guard lk(s->mu);
      s->closed = true;
    }
    auto hold = s->Detach();
    Abort(pcb);
    return ERR_ABRT;
  }
  static void OnDatagram(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* l = static_cast<Listener*>(arg);
    if (l && p && addr) {
      std::vector<uint8_t> b = Flatten(p);
      // The pcb is bound to one address and port: the datagram's destination.
      net::AddrPort to{FromLwip(*ip_current_dest_addr()), pcb->local_port};
      l->receive({FromLwip(*addr), port}, to, b);
    }
    if (p) pbuf_free(p);
  }
  static bool IsOurs(const netif* n) { return n->name[0] == 't' && n->name[1] == 'v' && n->state; }
  // Under the core lock: what the batch held goes now, the acknowledgement of each connection
  // and its reader's wake.
  void EndBatch() {
    if (batch_.empty()) return;
    std::vector<std::shared_ptr<TcpState>> held;
    held.swap(batch_);
    for (const std::shared_ptr<TcpState>& s : held) {
      const bool acks = s->held != 0;
      s->held = 0;
      if (acks && s->pcb && (s->pcb->flags & TF_ACK_DELAY)) {
        tcp_ack_now(s->pcb);
        tcp_output(s->pcb);
      }
      std::lock_guard lk(s->mu);
      s->batched = false;
      s->cv.notify_all();
    }
    held.clear();
    if (batch_.empty()) held.swap(batch_);  // keeps the room for the next batch
  }
  // Under the core lock.
  Listener* UdpListener(bool v6, uint16_t port) {
    for (auto& l : listeners_)
      if (l->udp && l->v6 == v6 && l->udp->local_port == port) return l.get();
    return nullptr;
  }
  // Forgets connections that have let go of their pcb (closed or reset).
  void PruneConns() {
    if (conns_.size() < 64 || conns_.size() < prune_at_) return;
    std::erase_if(conns_, [](const std::weak_ptr<TcpState>& w) {
      auto s = w.lock();
      return !s || !s->pcb;
    });
    prune_at_ = conns_.size() * 2;
  }

  NetifConfig c_;
  netif nif_;
  bool added_ = false;  // under the core lock
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::weak_ptr<TcpState>> conns_;
  size_t prune_at_ = 0;
  std::vector<std::shared_ptr<TcpState>> batch_;  // under the core lock, see g_batch
};

void SendOut(const tcp_pcb* pcb, std::vector<uint8_t>& packet) { JoinedNetif::SendOf(pcb, packet); }

}  // namespace

Result<NetifPtr> Join(NetifConfig config) {
  Service& svc = Service::Get();
  std::lock_guard lk(svc.joined_mu);
  auto n = std::make_shared<JoinedNetif>(std::move(config));
  Error e;
  {
    CoreLock core;
    e = n->Add();
  }
  if (e) return e;  // n goes without the lock held (its Close takes it)
  return NetifPtr(n);
}

}  // namespace torvane::tunstack::lwip
