#pragma once
// Drives a controller the way the QUIC stack does (README.md), on a fake clock, for tests and
// benchmarks: the caller sends, acknowledges and loses packets by number, and RTT samples come
// from the send times. `SimulateLink` runs a whole transfer through a bottleneck of a fixed rate
// and propagation delay with a tail-drop queue and random loss.
#include <algorithm>
#include <cstdint>
#include <map>
#include <queue>
#include <random>
#include <vector>

#include "core/transport/quic/congestion/congestion.h"

namespace torvane::transport::quic::congestion {

class TraceDriver {
 public:
  explicit TraceDriver(CongestionControl& cc, ByteCount packetSize = 1200)
      : cc_(cc), ex_(dynamic_cast<CongestionControlEx*>(&cc)), packetSize_(packetSize) {
    cc_.SetRTTStatsProvider(&rtt_);
    cc_.SetMaxDatagramSize(packetSize);
  }

  TimePoint Now() const { return now_; }
  void Advance(Duration d) { now_ += d; }
  void SetNow(TimePoint t) { now_ = t; }
  RTTStats& Rtt() { return rtt_; }
  ByteCount BytesInFlight() const { return inFlight_; }
  PacketNumber NextPacketNumber() const { return next_; }
  CongestionControl& Controller() { return cc_; }

  // One packet at Now() (numbers count from 0; `skip` leaves numbers out first).
  PacketNumber Send(ByteCount bytes = 0, bool retransmittable = true, int skip = 0) {
    if (bytes == 0) bytes = packetSize_;
    next_ += skip;
    PacketNumber pn = next_++;
    cc_.OnPacketSent(now_, inFlight_, pn, bytes, retransmittable);
    if (retransmittable) {
      sent_[pn] = {now_, bytes};
      inFlight_ += bytes;
    }
    return pn;
  }
  // Sends full packets while the window allows (pacing aside), at most `max`; the count.
  int FillWindow(int max = 1 << 20) {
    int n = 0;
    while (n < max && cc_.CanSend(inFlight_)) {
      Send();
      n++;
    }
    return n;
  }

  // One ACK frame at Now() acknowledging `acked` and declaring `lost` lost, in the stack's
  // order. The RTT sample is Now() minus the largest acknowledged packet's send time.
  void Ack(const std::vector<PacketNumber>& acked, const std::vector<PacketNumber>& lost = {},
           Duration ackDelay = Duration::zero()) {
    PacketNumber largest = kInvalidPacketNumber;
    for (PacketNumber pn : acked) {
      if (sent_.count(pn) != 0) largest = std::max(largest, pn);
    }
    if (largest != kInvalidPacketNumber) {
      rtt_.UpdateRTT(now_ - sent_[largest].time, ackDelay, true);
      cc_.MaybeExitSlowStart();
    }
    Event(acked, lost);
  }
  // Losses found by the loss timer: no acknowledgement, no RTT sample.
  void Lose(const std::vector<PacketNumber>& lost) { Event({}, lost); }
  // Every outstanding packet, ascending.
  std::vector<PacketNumber> Outstanding() const {
    std::vector<PacketNumber> out;
    for (const auto& [pn, s] : sent_) out.push_back(pn);
    return out;
  }
  TimePoint SentTime(PacketNumber pn) const { return sent_.at(pn).time; }
  // The outstanding packets below `limit` that `lost` says are lost, ascending.
  template <typename Pred>
  std::vector<PacketNumber> OutstandingBelow(PacketNumber limit, Pred lost) const {
    std::vector<PacketNumber> out;
    for (auto it = sent_.begin(); it != sent_.end() && it->first < limit; ++it) {
      if (lost(it->first, it->second.time)) out.push_back(it->first);
    }
    return out;
  }

 private:
  struct Sent {
    TimePoint time;
    ByteCount bytes;
  };

  void Event(std::vector<PacketNumber> acked, std::vector<PacketNumber> lost) {
    std::sort(acked.begin(), acked.end());
    std::sort(lost.begin(), lost.end());
    ByteCount prior = inFlight_;
    std::vector<AckedPacketInfo> ackInfo;
    std::vector<LostPacketInfo> lostInfo;
    for (PacketNumber pn : lost) {
      auto it = sent_.find(pn);
      if (it == sent_.end()) continue;
      lostInfo.push_back({pn, it->second.bytes});
      cc_.OnCongestionEvent(pn, it->second.bytes, prior);
    }
    for (PacketNumber pn : acked) {
      auto it = sent_.find(pn);
      if (it == sent_.end()) continue;
      ackInfo.push_back({pn, it->second.bytes, now_});
      cc_.OnPacketAcked(pn, it->second.bytes, prior, now_);
    }
    if (ex_ != nullptr && (!ackInfo.empty() || !lostInfo.empty())) {
      ex_->OnCongestionEventEx(prior, now_, ackInfo, lostInfo);
    }
    for (const auto& a : ackInfo) {
      inFlight_ -= a.bytesAcked;
      sent_.erase(a.packetNumber);
    }
    for (const auto& l : lostInfo) {
      inFlight_ -= l.bytesLost;
      sent_.erase(l.packetNumber);
    }
  }

  CongestionControl& cc_;
  CongestionControlEx* ex_;
  ByteCount packetSize_;
  RTTStats rtt_;
  TimePoint now_ = TimePoint(seconds(1000));
  PacketNumber next_ = 0;
  ByteCount inFlight_ = 0;
  std::map<PacketNumber, Sent> sent_;
};

struct LinkOptions {
  Bandwidth rate = 20000000;  // bits per second
  Duration rtt = milliseconds(50);
  double loss = 0;                    // random loss of each packet
  Duration queue = milliseconds(50);  // the bottleneck's buffer, as queueing delay
  Duration duration = seconds(10);
  ByteCount packetSize = 1200;
  uint32_t seed = 1;
};

struct LinkResult {
  ByteCount delivered = 0;  // acknowledged bytes
  ByteCount sent = 0;
  ByteCount lost = 0;     // declared lost
  Bandwidth goodput = 0;  // delivered per duration, bits per second
};

// A bulk transfer over one bottleneck: packets leave when the controller's window and pacer
// allow, queue at the link rate (dropped when the queue is full or at random), and are
// acknowledged one propagation RTT after they cross the link. Loss detection by packet threshold
// (3) and time threshold (9/8 RTT), and a probe timeout when nothing else is pending.
inline LinkResult SimulateLink(CongestionControl& cc, const LinkOptions& o) {
  TraceDriver d(cc, o.packetSize);
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> coin(0, 1);
  const TimePoint start = d.Now(), end = start + o.duration;
  TimePoint linkFree = start;
  auto serialise = std::chrono::duration_cast<Duration>(
      nanoseconds(o.packetSize * 8 * int64_t{1000000000} / static_cast<int64_t>(o.rate)));
  // Acknowledgement arrivals: (time, packet number), earliest first.
  using Arrival = std::pair<TimePoint, PacketNumber>;
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> acks;
  LinkResult r;
  PacketNumber largestAcked = kInvalidPacketNumber;
  while (d.Now() < end) {
    while (cc.CanSend(d.BytesInFlight()) && cc.HasPacingBudget(d.Now())) {
      PacketNumber pn = d.Send();
      r.sent += o.packetSize;
      TimePoint depart = std::max(d.Now(), linkFree);
      if (depart - d.Now() > o.queue || coin(rng) < o.loss) continue;  // dropped
      linkFree = depart + serialise;
      acks.push({linkFree + o.rtt, pn});
    }
    TimePoint next = end;
    if (!acks.empty()) next = std::min(next, acks.top().first);
    if (cc.CanSend(d.BytesInFlight())) {
      TimePoint release = cc.TimeUntilSend(d.BytesInFlight());
      if (release > d.Now()) next = std::min(next, release);
    }
    if (acks.empty() && d.BytesInFlight() > 0 && !cc.CanSend(d.BytesInFlight())) {
      // Nothing will arrive: the probe timeout declares what is outstanding lost.
      d.Advance(d.Rtt().PTO(false));
      auto out = d.Outstanding();
      r.lost += static_cast<ByteCount>(out.size()) * o.packetSize;
      d.Lose(out);
      continue;
    }
    if (next <= d.Now()) next = d.Now() + microseconds(1);
    d.SetNow(next);
    std::vector<PacketNumber> acked;
    while (!acks.empty() && acks.top().first <= d.Now()) {
      acked.push_back(acks.top().second);
      acks.pop();
    }
    if (acked.empty()) continue;
    for (auto pn : acked) largestAcked = std::max(largestAcked, pn);
    Duration lossDelay = d.Rtt().LossDelay();
    TimePoint now = d.Now();
    std::vector<PacketNumber> lost =
        d.OutstandingBelow(largestAcked, [&](PacketNumber pn, TimePoint sent) {
          return std::find(acked.begin(), acked.end(), pn) == acked.end() &&
                 (pn + 3 <= largestAcked || sent + lossDelay <= now);
        });
    r.delivered += static_cast<ByteCount>(acked.size()) * o.packetSize;
    r.lost += static_cast<ByteCount>(lost.size()) * o.packetSize;
    d.Ack(acked, lost);
  }
  r.goodput = static_cast<Bandwidth>(r.delivered) * 8 * 1000000000ULL /
              static_cast<Bandwidth>(std::chrono::duration_cast<nanoseconds>(o.duration).count());
  return r;
}

}  // namespace torvane::transport::quic::congestion
