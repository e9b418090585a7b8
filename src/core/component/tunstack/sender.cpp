// Loss recovery for the user-space service's TCP sender: the segments in flight, the SACK
// scoreboard, loss detection by delivery order and by time, retransmission from the library's
// unacknowledged queue, and the congestion window the library sends new data within.
#include "core/component/tunstack/sender.h"

extern "C" {
#include <lwip/ip.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
}

#include <algorithm>
#include <cstring>

#include "core/common/encoding/bigendian.h"
#include "core/component/tunstack/packet.h"

namespace torvane::tunstack::lwip {

namespace {

static_assert(sizeof(ip_addr_t) <= 24, "the remote address fits the sender's copy");

// What the send buffer is raised by: with losses repaired from the scoreboard, a window wider
// than the build-time 64 KiB keeps a tunnel with a few milliseconds of round trip busy. The
// library's queue limit (in segments) stays above it.
constexpr uint32_t kExtraSendBuffer = 128 << 10;
constexpr uint32_t kMaxWindow = 16u << 20;
constexpr uint32_t kInitialSegments = 10;
// The least window a loss episode leaves: the initial window. Losses on a tunnel are mostly
// its own (a full socket buffer, a lossy path), and a window of a few segments on a round trip
// of a millisecond or two carries a few MB/s at most.
constexpr uint32_t kLeastSegments = 10;
// The share of the window kept on a loss episode (the rest of the window is what was lost).
constexpr uint32_t kBetaPercent = 70;
// Added to the timeout, for a peer that holds the acknowledgement of a lone segment a little.
// A timeout that comes too soon costs a segment sent twice; one that comes late stalls the
// connection, and under heavy loss the tail of every few windows is lost.
constexpr Duration kAckHold = milliseconds(5);
constexpr Duration kFirstTimeout = milliseconds(200);

bool Lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool Leq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// The segment again as an IP packet from the connection's addresses, with the acknowledgement
// and window the library would send now; empty when its bytes cannot be found.
std::vector<uint8_t> Resend(const tcp_pcb* pcb, const tcp_seg* seg) {
  const auto* h = reinterpret_cast<const uint8_t*>(seg->tcphdr);
  const auto* start = static_cast<const uint8_t*>(seg->p->payload);
  if (h < start || h + 20 > start + seg->p->len) return {};
  const size_t hlen = TCPH_HDRLEN_BYTES(seg->tcphdr);
  const size_t off = static_cast<size_t>(h - start) + hlen;
  if (hlen < 20 || off + seg->len > seg->p->tot_len) return {};
  const bool v6 = IP_IS_V6_VAL(pcb->remote_ip);
  const size_t ip = v6 ? kIPv6HeaderLen : kIPv4HeaderLen;
  std::vector<uint8_t> b(ip + hlen + seg->len);
  std::memcpy(&b[ip], h, hlen);
  if (seg->len &&
      pbuf_copy_partial(seg->p, &b[ip + hlen], seg->len, static_cast<u16_t>(off)) != seg->len)
    return {};
  uint8_t* t = &b[ip];
  bigendian::PutU32(t + 8, pcb->rcv_nxt);
  t[13] |= kTCPAck;
  tcpwnd_size_t wnd = pcb->rcv_ann_wnd;
  if (pcb->flags & TF_WND_SCALE) wnd >>= pcb->rcv_scale;
  bigendian::PutU16(t + 14, static_cast<uint16_t>(std::min<tcpwnd_size_t>(wnd, 0xffff)));
  bigendian::PutU16(t + 16, 0);
  if (v6) {
    b[0] = 0x60;
    bigendian::PutU16(&b[4], static_cast<uint16_t>(b.size() - ip));
    b[6] = kProtoTCP;
    b[7] = pcb->ttl;
    std::memcpy(&b[8], ip_2_ip6(&pcb->local_ip)->addr, 16);
    std::memcpy(&b[24], ip_2_ip6(&pcb->remote_ip)->addr, 16);
  } else {
    b[0] = 0x45;
    b[1] = pcb->tos;
    bigendian::PutU16(&b[2], static_cast<uint16_t>(b.size()));
    b[8] = pcb->ttl;
    b[9] = kProtoTCP;
    std::memcpy(&b[12], &ip_2_ip4(&pcb->local_ip)->addr, 4);
    std::memcpy(&b[16], &ip_2_ip4(&pcb->remote_ip)->addr, 4);
    bigendian::PutU16(&b[10], Checksum(std::span(b).first(ip)));
  }
  auto p = Parse(b);
  if (!p) return {};
  bigendian::PutU16(t + 16, TransportChecksum(b, *p));
  return b;
}

}  // namespace

Sender::Sender(tcp_pcb* pcb) : local_port_(pcb->local_port), remote_port_(pcb->remote_port) {
  std::memcpy(remote_.data(), &pcb->remote_ip, sizeof(ip_addr_t));
  pcb->snd_buf += kExtraSendBuffer;
}

bool Sender::Owns(const tcp_pcb* pcb) const {
  return pcb->local_port == local_port_ && pcb->remote_port == remote_port_ &&
         std::memcmp(remote_.data(), &pcb->remote_ip, sizeof(ip_addr_t)) == 0;
}

void Sender::Sent(uint32_t seq, uint32_t len, TimePoint now) {
  if (!len) return;
  const uint32_t end = seq + len;
  uint8_t tries = 0;
  bool again = false;
  std::erase_if(flight_, [&](const Segment& s) {
    if (!Lt(s.seq, end) || !Lt(seq, s.end)) return false;
    again = true;
    tries = std::max(tries, s.tries);
    return true;
  });
  flight_.push_back({seq, end, now, static_cast<uint8_t>(again ? std::min(tries + 1, 255) : 0)});
}

void Sender::Forget(const tcp_pcb* pcb) {
  // Acknowledged, or no longer sent: the library's own timeout moves what waits for an
  // acknowledgement back to its unsent queue and its next sequence number back with it.
  std::erase_if(flight_,
                [&](const Segment& s) { return Leq(s.end, una_) || Lt(pcb->snd_nxt, s.end); });
}

Duration Sender::Timeout() const {
  if (srtt_ == Duration::zero()) return kFirstTimeout;
  return std::max(srtt_ + 4 * rttvar_, 2 * srtt_) + kAckHold;
}

uint32_t Sender::Pipe() const {
  uint32_t pipe = 0;
  for (const Segment& s : flight_)
    if (!s.sacked && !s.lost) pipe += s.end - (Lt(s.seq, una_) ? una_ : s.seq);
  return pipe;
}

uint32_t Sender::LostBytes() const {
  uint32_t lost = 0;
  for (const Segment& s : flight_)
    if (s.lost) lost += s.end - (Lt(s.seq, una_) ? una_ : s.seq);
  return lost;
}

void Sender::Acked(tcp_pcb* pcb, uint32_t ack, Blocks blocks, TimePoint now) {
  if (pcb->state < ESTABLISHED) return;
  const uint32_t mss = std::max<uint32_t>(pcb->mss, 536);
  if (!cwnd_) {
    cwnd_ = kInitialSegments * mss;
    una_ = pcb->lastack;
  }
  uint32_t acked = 0;
  if (Lt(una_, ack) && Leq(ack, pcb->snd_nxt)) {
    acked = ack - una_;
    una_ = ack;
  }
  // The newest delivered segment: the one that left last among those this acknowledgement
  // reports for the first time.
  bool delivered = false, clean = false;
  TimePoint newest{};
  Duration rtt{};
  for (Segment& s : flight_) {
    bool now_delivered = false;
    if (Leq(s.end, una_)) {
      now_delivered = !s.sacked;
    } else if (!s.sacked) {
      for (const auto& [l, r] : blocks)
        if (Lt(l, r) && Leq(l, s.seq) && Leq(s.end, r) && Leq(r, pcb->snd_nxt)) {
          s.sacked = true;
          s.lost = false;
          now_delivered = true;
          break;
        }
    }
    if (!now_delivered) continue;
    const Duration took = now - s.at;
    // A segment sent again and reported sooner than a round trip after: the report is of the
    // first copy, which says nothing of when this one left.
    if (s.tries && took < min_rtt_) continue;
    if (!delivered || s.at > newest) {
      delivered = true;
      newest = s.at;
      rtt = took;
      clean = s.tries == 0;
    }
  }
  Forget(pcb);
  if (delivered) {
    if (clean) {
      if (srtt_ == Duration::zero()) {
        srtt_ = rtt;
        rttvar_ = rtt / 2;
        min_rtt_ = rtt;
      } else {
        const Duration d = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
        rttvar_ = (3 * rttvar_ + d) / 4;
        srtt_ = (7 * srtt_ + rtt) / 8;
        min_rtt_ = std::min(min_rtt_, rtt);
      }
    }
    if (newest > rack_at_) {
      rack_at_ = newest;
      rack_rtt_ = rtt;
    }
  }
  if (recovering_ && Leq(recover_, una_)) recovering_ = false;
  if (acked && !recovering_) {
    if (cwnd_ < ssthresh_) {
      cwnd_ += std::min(acked, 2 * mss);
    } else {
      grow_ += acked;
      if (grow_ >= cwnd_) {
        grow_ -= cwnd_;
        cwnd_ += mss;
      }
    }
    cwnd_ = std::min(cwnd_, kMaxWindow);
  }
  DetectLoss(pcb, now);
  // The library's own recovery and growth stay out: no duplicate acknowledgements counted, no
  // slow start (its window is set from here each time).
  pcb->dupacks = 0;
  pcb->bytes_acked = 0;
  pcb->ssthresh = 0;
  SetLibraryWindow(pcb, una_);
}

void Sender::DetectLoss(const tcp_pcb* pcb, TimePoint now) {
  const Duration reorder = std::max<Duration>(min_rtt_ / 4, milliseconds(1));
  const Duration timeout = Timeout();
  bool found = false;
  size_t later_sacked = 0;
  for (auto it = flight_.rbegin(); it != flight_.rend(); ++it) {
    Segment& s = *it;
    if (s.sacked) {
      ++later_sacked;
      continue;
    }
    if (s.lost) continue;
    bool lost = rack_at_ != TimePoint{} && s.at < rack_at_ &&
                (later_sacked >= 3 || now >= s.at + rack_rtt_ + reorder);
    // A segment lost again and again waits longer each time from its third try.
    if (!lost) lost = now >= s.at + timeout * (1 << std::clamp<int>(s.tries - 2, 0, 6));
    if (lost) {
      s.lost = true;
      found = true;
    }
  }
  if (!found || recovering_) return;
  // One reduction for the losses of a window: until what was sent by now is acknowledged.
  const uint32_t mss = std::max<uint32_t>(pcb->mss, 536);
  recovering_ = true;
  recover_ = pcb->snd_nxt;
  const uint32_t flight = pcb->snd_nxt - una_;
  ssthresh_ = std::max(std::min(cwnd_, flight) / 100 * kBetaPercent, kLeastSegments * mss);
  cwnd_ = ssthresh_;
  grow_ = 0;
  ++stats_.recoveries;
}

void Sender::SetLibraryWindow(tcp_pcb* pcb, uint32_t una) const {
  // The library sends new data while its end stays within cwnd of the cumulative
  // acknowledgement; the pipe counts neither what the peer holds past a hole nor what is lost.
  const uint32_t busy = Pipe() + LostBytes();
  const uint32_t room = cwnd_ > busy ? cwnd_ - busy : 0;
  pcb->cwnd = (pcb->snd_nxt - una) + room;
}

void Sender::Repair(tcp_pcb* pcb, TimePoint now, const Out& out) {
  if (pcb->state < ESTABLISHED || !cwnd_) return;
  Forget(pcb);
  DetectLoss(pcb, now);
  std::vector<uint32_t> lost;
  for (const Segment& s : flight_)
    if (s.lost) lost.push_back(s.seq);
  std::sort(lost.begin(), lost.end(), Lt);
  uint32_t pipe = Pipe();
  for (uint32_t seq : lost) {
    auto it = std::find_if(flight_.begin(), flight_.end(),
                           [&](const Segment& s) { return s.seq == seq && s.lost; });
    if (it == flight_.end()) continue;
    const uint32_t len = it->end - (Lt(it->seq, una_) ? una_ : it->seq);
    if (pipe && pipe + len > cwnd_) break;
    const tcp_seg* seg = pcb->unacked;
    while (seg && lwip_ntohl(seg->tcphdr->seqno) != seq) seg = seg->next;
    // Not waiting for an acknowledgement any more (the library's own timeout moved it back to
    // its queue of unsent segments, which it sends itself).
    std::vector<uint8_t> b = seg ? Resend(pcb, seg) : std::vector<uint8_t>{};
    if (b.empty()) {
      flight_.erase(it);
      continue;
    }
    Segment again = *it;
    flight_.erase(it);
    again.at = now;
    again.lost = false;
    again.tries = static_cast<uint8_t>(std::min(again.tries + 1, 255));
    flight_.push_back(again);
    pipe += len;
    ++stats_.retransmitted;
    // The library's coarse timer waits while this repairs; a connection whose repairs keep
    // failing falls back to it (and to its limit of retransmissions).
    if (again.tries < 8) pcb->rtime = 0;
    out(b);
  }
  SetLibraryWindow(pcb, pcb->lastack);
  if (pcb->unsent) tcp_output(pcb);
}

}  // namespace torvane::tunstack::lwip
