/*
 * Cuts a byte stream into numbered segments and puts the peer's segments back in order, resending
 * what gets lost. Bytes go from Send into snd_queue_, move to snd_buf_ when Flush finds room in
 * the window, and stay there until Input reads an acknowledgement for them. Arriving segments wait
 * in rcv_buf_ until no gap is left before them, then pass through rcv_queue_ to Recv. Input sends
 * nothing itself: it notes what is owed in acklist_ and probe_ for the next Flush, so the owner
 * has to keep calling Flush.
 */
#include "core/transport/kcp/arq.h"

#include <algorithm>
#include <cstring>

#include "core/common/runtime/assert.h"

namespace torvane::transport::kcp {

namespace {

constexpr uint8_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;
// Bits of probe_: the first asks the peer for its window, the second announces ours. Both can be
// pending for one flush.
constexpr uint32_t kAskSend = 1, kAskTell = 2;
constexpr int32_t kRtoNoDelay = 30, kRtoMin = 100, kRtoMax = 60000;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000, kProbeLimit = 120000;
constexpr uint32_t kDeadLink = 20;
constexpr uint32_t kWndRcvMin = 128;
// Acknowledgements gathered between two flushes; beyond this they wait for the peer's
// retransmission (its cumulative acknowledgement still advances).
constexpr size_t kMaxAcks = 8192;

// Signed distance between two wrapping counters: Diff(2, 0xffffffff) is 3, so order survives the
// wrap as long as the two lie less than 2^31 apart. Comparing the raw values would fail there.
int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

uint32_t ArqGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
}

}  // namespace

Arq::Arq(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  out_.reserve(mtu_);
}

// The new minimum takes effect at the next round-trip sample, since rx_rto_ is not recomputed
// here.
void Arq::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  nodelay_ = nodelay;
  rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  fastresend_ = resend > 0 ? static_cast<uint32_t>(resend) : 0;
  nocwnd_ = nc != 0;
}

// Zero leaves that window as it is. The upper limit is what the header's 16-bit window field can
// carry.
void Arq::SetWindows(uint32_t snd, uint32_t rcv) {
  if (snd > 0) snd_wnd_ = std::min<uint32_t>(snd, 65535);
  if (rcv > 0) rcv_wnd_ = std::clamp<uint32_t>(rcv, kWndRcvMin, 65535);
}

bool Arq::SetMtu(uint32_t mtu) {
  if (mtu < 50 || mtu <= kOverhead || mtu > 65535) return false;
  mtu_ = mtu;
  mss_ = mtu - kOverhead;
  out_.reserve(mtu_);
  return true;
}

// Only snd_queue_ is topped up, because segments in snd_buf_ already have a number and may be on
// the wire. With mss_ 1376, 3000 bytes put into an empty queue become segments of 1376, 1376 and
// 248 bytes.
void Arq::Send(std::span<const uint8_t> data) {
  if (stream_ && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      const size_t n = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
    }
  }
  while (!data.empty()) {
    const size_t n = std::min<size_t>(mss_, data.size());
    Segment s;
    s.data.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    snd_queue_.push_back(std::move(s));
    data = data.subspan(n);
  }
}

size_t Arq::Recv(std::span<uint8_t> p) {
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  size_t got = 0;
  while (got < p.size() && !rcv_queue_.empty()) {
    Segment& s = rcv_queue_.front();
    const size_t n = std::min(p.size() - got, s.data.size() - rcv_front_off_);
    // A push without data makes an empty segment: n is 0, the copy is skipped as the pointers may
    // be null, and the segment is still popped below.
    if (n > 0) std::memcpy(p.data() + got, s.data.data() + rcv_front_off_, n);
    got += n;
    rcv_front_off_ += n;
    if (rcv_front_off_ == s.data.size()) {
      rcv_queue_.pop_front();
      rcv_front_off_ = 0;
    }
  }
  TORVANE_ASSERT(got <= readable_, "kcp: more bytes taken than were readable");
  readable_ -= got;
  // This has to come before the window check: waiting segments may fill the queue again, and then
  // there is no opening to announce.
  MoveToQueue();
  // The peer was told the window was closed: tell it that it opened again.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return got;
}

// Moves the unbroken run that starts at rcv_nxt_. With rcv_nxt_ 5 and segments 5, 6 and 8 waiting,
// 5 and 6 move, rcv_nxt_ becomes 7 and 8 stays. A full queue also stops rcv_nxt_, and with it the
// cumulative acknowledgement.
void Arq::MoveToQueue() {
  while (rcv_queue_.size() < rcv_wnd_) {
    auto it = rcv_buf_.find(rcv_nxt_);
    if (it == rcv_buf_.end()) break;
    readable_ += it->second.data.size();
    rcv_queue_.push_back(std::move(it->second));
    rcv_buf_.erase(it);
    ++rcv_nxt_;
  }
}

void Arq::UpdateAck(int32_t rtt) {
  // The peer echoes our timestamp; a forged one must not drive the estimate past its range.
  rtt = std::clamp(rtt, 0, kRtoMax);
  // With an interval of 100, a first sample of 80 gives a mean of 80, a deviation of 40 and a
  // time-out of 80 + 160 = 240. A second sample of 120 gives 85, 40 and 245.
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  const int32_t rto = rx_srtt_ + std::max<int32_t>(static_cast<int32_t>(interval_), 4 * rx_rttval_);
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

// Has to follow each removal from snd_buf_, since the acknowledgement parsers check their range
// against snd_una_. With an empty buffer everything sent has been acknowledged.
void Arq::ShrinkBuf() {
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn;
  TORVANE_ASSERT(Diff(snd_nxt_, snd_una_) >= 0, "kcp: the oldest unacknowledged segment is unsent");
}

// Removes one segment, even from the middle. The buffer is sorted by number, so reaching a higher
// one means this was acknowledged before.
void Arq::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      return;
    }
    if (Diff(sn, it->sn) < 0) return;
  }
}

void Arq::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

// Counts how often a segment was passed over: with 4 and 5 in flight and 6 acknowledged, both gain
// one. The timestamp test leaves out segments sent again after the acknowledged one, about which
// it proves nothing.
void Arq::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Segment& s : snd_buf_) {
    if (Diff(sn, s.sn) < 0) break;
    if (sn != s.sn && Diff(s.ts, ts) <= 0) ++s.fastack;
  }
}

void Arq::ParseData(Segment&& s) {
  const uint32_t sn = s.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  // try_emplace keeps the first copy, so a duplicate changes nothing.
  rcv_buf_.try_emplace(sn, std::move(s));
  MoveToQueue();
}

// Segments ahead of a malformed one have already taken effect when this returns false, but the
// fast-resend count and the window growth at the end are then skipped.
bool Arq::Input(std::span<const uint8_t> packet, uint32_t now_ms) {
  current_ = now_ms;
  if (packet.size() < kOverhead) return false;
  const uint32_t prev_una = snd_una_;
  bool have_ack = false;
  uint32_t maxack = 0, latest_ts = 0;
  while (packet.size() >= kOverhead) {
    const uint8_t* h = packet.data();
    const uint32_t conv = ArqGet32(h);
    if (conv != conv_) return false;
    Segment s;
    s.cmd = h[4];
    s.frg = h[5];
    s.wnd = static_cast<uint16_t>(h[6] | h[7] << 8);
    s.ts = ArqGet32(h + 8);
    s.sn = ArqGet32(h + 12);
    s.una = ArqGet32(h + 16);
    const uint32_t len = ArqGet32(h + 20);
    packet = packet.subspan(kOverhead);
    // len is the peer's number and must be checked before any payload is touched.
    if (len > packet.size()) return false;
    if (s.cmd < kCmdPush || s.cmd > kCmdWins) return false;
    rmt_wnd_ = s.wnd;
    ParseUna(s.una);
    ShrinkBuf();
    switch (s.cmd) {
      case kCmdAck:
        if (Diff(current_, s.ts) >= 0) UpdateAck(Diff(current_, s.ts));
        ParseAck(s.sn);
        ShrinkBuf();
        if (!have_ack || Diff(s.sn, maxack) > 0) {
          maxack = s.sn;
          latest_ts = s.ts;
        }
        have_ack = true;
        break;
      case kCmdPush:
        if (Diff(s.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          // Numbers below rcv_nxt_ are acknowledged again, because the first acknowledgement may
          // have been lost and the peer would go on resending.
          if (acklist_.size() < kMaxAcks) acklist_.emplace_back(s.sn, s.ts);
          if (Diff(s.sn, rcv_nxt_) >= 0) {
            s.data.assign(packet.begin(), packet.begin() + len);
            ParseData(std::move(s));
          }
        }
        break;
      case kCmdWask: probe_ |= kAskTell; break;
      default: break;
    }
    packet = packet.subspan(len);
  }
  if (have_ack) ParseFastAck(maxack, latest_ts);
  // At most one growth step per packet, and only when snd_una_ advanced. Below ssthresh_ the step
  // is a whole segment. Above it incr_ collects bytes: with mss_ 1376 and incr_ 13760 it gains 137
  // + 86 = 223, and cwnd_ moves once incr_ covers another segment.
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss_;
    } else {
      if (incr_ < mss_) incr_ = mss_;
      incr_ += (mss_ * mss_) / incr_ + (mss_ / 16);
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = (incr_ + mss_ - 1) / std::max<uint32_t>(mss_, 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss_;
    }
  }
  return true;
}

uint16_t Arq::WndUnused() const {
  return rcv_queue_.size() < rcv_wnd_ ? static_cast<uint16_t>(rcv_wnd_ - rcv_queue_.size()) : 0;
}

void Arq::Encode(const Segment& s, uint32_t len) {
  Put32(out_, conv_);
  out_.insert(out_.end(),
              {s.cmd, s.frg, static_cast<uint8_t>(s.wnd), static_cast<uint8_t>(s.wnd >> 8)});
  Put32(out_, s.ts);
  Put32(out_, s.sn);
  Put32(out_, s.una);
  Put32(out_, len);
}

// The span points into out_, which is cleared right after, so the output function must finish with
// the bytes before it returns.
void Arq::PutOut() {
  if (out_.empty()) return;
  output_(out_);
  out_.clear();
}

void Arq::Flush(uint32_t now_ms, bool acks_only) {
  current_ = now_ms;
  Segment seg;
  seg.cmd = kCmdAck;
  seg.wnd = WndUnused();
  seg.una = rcv_nxt_;
  for (auto [sn, ts] : acklist_) {
    if (out_.size() + kOverhead > mtu_) PutOut();
    seg.sn = sn;
    seg.ts = ts;
    Encode(seg, 0);
  }
  acklist_.clear();
  if (acks_only) {
    PutOut();
    return;
  }

  // While the peer's window is closed, it is asked after 7000 ms, then after 10500, 15750 and so
  // on up to 120000. Without this, one lost window announcement could stall the sender for good.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::min(kProbeLimit, std::max(probe_wait_, kProbeInit) * 3 / 2);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  for (auto [flag, cmd] : {std::pair{kAskSend, kCmdWask}, std::pair{kAskTell, kCmdWins}}) {
    if (!(probe_ & flag)) continue;
    if (out_.size() + kOverhead > mtu_) PutOut();
    seg.cmd = cmd;
    Encode(seg, 0);
  }
  probe_ = 0;

  // The smallest window wins. With snd_una_ 10 and a result of 4, numbers up to 13 may leave; a
  // closed peer window gives 0 and admits nothing new.
  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd, std::max<uint32_t>(cwnd_, 1));
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.cmd = kCmdPush;
    s.wnd = seg.wnd;
    s.ts = current_;
    s.sn = snd_nxt_++;
    s.una = rcv_nxt_;
    s.resendts = current_;
    s.rto = static_cast<uint32_t>(rx_rto_);
    TORVANE_ASSERT(snd_buf_.empty() || Diff(s.sn, snd_buf_.back().sn) > 0,
                   "kcp: the send buffer is out of sequence");
    snd_buf_.push_back(std::move(s));
  }

  // All ones in effect turns fast resend off. Without no-delay the first time-out gets an eighth
  // more: 200 becomes 225.
  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  const uint32_t rtomin = nodelay_ == 0 ? static_cast<uint32_t>(rx_rto_) >> 3 : 0;
  bool change = false, lost = false;
  for (Segment& s : snd_buf_) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.xmit = 1;
      s.rto = static_cast<uint32_t>(rx_rto_);
      s.resendts = current_ + s.rto + rtomin;
    } else if (Diff(current_, s.resendts) >= 0) {
      send = true;
      ++s.xmit;
      // Back-off by mode: with both values at 200, mode 0 goes to 400 and modes 1 and 2 to 300,
      // but mode 2 adds half the current estimate instead of half the segment's own time-out.
      if (nodelay_ == 0)
        s.rto += std::max(s.rto, static_cast<uint32_t>(rx_rto_));
      else
        s.rto += (nodelay_ < 2 ? s.rto : static_cast<uint32_t>(rx_rto_)) / 2;
      s.rto = std::min<uint32_t>(s.rto, kRtoMax);
      s.resendts = current_ + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      send = true;
      ++s.xmit;
      s.fastack = 0;
      s.resendts = current_ + s.rto;
      change = true;
    }
    if (!send) continue;
    // Stamped at each sending, so the echoed time measures the latest copy.
    s.ts = current_;
    s.wnd = seg.wnd;
    s.una = rcv_nxt_;
    if (out_.size() + kOverhead + s.data.size() > mtu_) PutOut();
    Encode(s, static_cast<uint32_t>(s.data.size()));
    out_.insert(out_.end(), s.data.begin(), s.data.end());
    if (s.xmit >= kDeadLink) dead_ = true;
  }
  PutOut();

  // With 20 segments in flight and a fast-resend limit of 2, the threshold becomes 10 and the
  // window 12.
  if (change) {
    const uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  // Runs after the fast-resend case so that a time-out overrides its window and restarts from one
  // segment.
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace torvane::transport::kcp
