/*
 * Grows a byte window as packets are acknowledged, cuts it on loss, and paces sends from that
 * window and the smoothed RTT. CubicSender owns the window and the slow start threshold: below the
 * threshold it adds a datagram per acknowledged packet, above it growth comes from Cubic or from a
 * Reno packet count. HybridSlowStart watches RTT samples and can end slow start early. Recovery,
 * repeated losses and measuring rounds are all judged by packet number, so an ack-eliciting packet
 * has to pass through OnPacketSent before its acknowledgement or loss is reported.
 */
#include "core/transport/quic/congestion/cubic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/transport/quic/congestion/arith.h"

namespace torvane::transport::quic::congestion {

namespace {

// The datagram size inside the cubic formulas.
constexpr ByteCount kCubicDatagramSize = 1280;
// Cube scale 2^40 and window scale 410 (C = 410 / 1024 ~ 0.4, time in 1/1024 s).
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
// 2^40 / 410 / 1280: turns a window difference in bytes into the cube of a time.
constexpr int64_t kCubeFactor =
    (int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kCubicDatagramSize;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;

constexpr ByteCount kCubicMaxWindowPackets = 20000;
constexpr ByteCount kCubicMinWindowPackets = 2;
// Room of at most this many datagrams still counts as limited by the window.
constexpr ByteCount kMaxBurstPackets = 3;
// Below this window (in datagrams) hybrid slow start never ends slow start.
constexpr ByteCount kHybridStartLowWindow = 16;
constexpr uint32_t kHybridStartMinSamples = 8;
constexpr int64_t kHybridStartDelayFactorExp = 3;  // the threshold is minRTT / 8
constexpr Duration kHybridStartDelayMin = milliseconds(4);
constexpr Duration kHybridStartDelayMax = milliseconds(16);

}  // namespace

// The connection count is saved first because the assignment puts every field back to its default.
void Cubic::Reset() {
  int n = numConnections_;
  *this = Cubic{};
  numConnections_ = n;
}

// Models n flows of which one backs off: n = 1 keeps 0.7 of the window, n = 2 keeps 0.85.
float Cubic::Beta() const {
  auto n = static_cast<float>(numConnections_);
  return (n - 1 + kBeta) / n;
}

float Cubic::BetaLastMax() const {
  auto n = static_cast<float>(numConnections_);
  return (n - 1 + kBetaLastMax) / n;
}

// Reno growth per window, matched to the gentler cut of Beta so the average rate stays comparable;
// about 0.53 datagrams for n = 1.
float Cubic::Alpha() const {
  auto n = static_cast<float>(numConnections_);
  float b = Beta();
  return 3 * n * n * (1 - b) / (1 + b);
}

// The extra datagram lets a window just short of the last maximum count as having reached it. With
// a last maximum of 100000, a loss at 80000 records 68000 and returns 56000.
ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount window) {
  if (WrapAdd(window, kCubicDatagramSize) < lastMaxCongestionWindow_) {
    // Fast convergence: the flow lost before reaching the last maximum; leave room.
    lastMaxCongestionWindow_ = FloorToInt64(BetaLastMax() * static_cast<float>(window));
  } else {
    lastMaxCongestionWindow_ = window;
  }
  // Makes the next acknowledgement start a new cubic curve from the reduced window.
  epoch_ = kZeroTime;
  return FloorToInt64(static_cast<float>(window) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount window, Duration minRTT,
                                          TimePoint eventTime) {
  ackedBytesCount_ = WrapAdd(ackedBytesCount_, ackedBytes);
  if (epoch_ == kZeroTime) {
    epoch_ = eventTime;
    ackedBytesCount_ = ackedBytes;
    estimatedTCPcongestionWindow_ = window;
    // At or above the old maximum there is nothing to climb back to, so the curve starts at its
    // flat point and only rises.
    if (lastMaxCongestionWindow_ <= window) {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = window;
    } else {
      // The time the curve needs to regain the last maximum. From 89600 back to 128000 the
      // difference is 38400, and the cube root of 38400 * 2095105 gives 4316 units, about 4.2 s.
      double cube = static_cast<double>(kCubeFactor) *
                    static_cast<double>(WrapSub(lastMaxCongestionWindow_, window));
      timeToOriginPoint_ = static_cast<uint32_t>(FloorToInt64(std::cbrt(cube)));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  }
  // Elapsed time in 1/1024 s, one minimum RTT ahead.
  int64_t elapsed = WrapSub(WrapAdd(Nanos(eventTime), Nanos(minRTT)), Nanos(epoch_));
  // Nanoseconds are cut to microseconds before multiplying, which keeps the product small; 100 ms
  // becomes 102 units.
  int64_t t = elapsed / 1000 * 1024 / 1000000;
  int64_t offset = static_cast<int64_t>(timeToOriginPoint_) - t;
  if (offset < 0) offset = -offset;
  // The distance from the origin window grows with the cube of the time offset: 1024 units (one
  // second) give 512 bytes, 2048 give 4100. It is subtracted before the origin time and added
  // after it.
  int64_t delta =
      WrapMul(WrapMul(WrapMul(kCubeCongestionWindowScale * kCubicDatagramSize, offset), offset),
              offset) >>
      kCubeScale;
  ByteCount target = t > static_cast<int64_t>(timeToOriginPoint_)
                         ? WrapAdd(originPointCongestionWindow_, delta)
                         : WrapSub(originPointCongestionWindow_, delta);
  // Limits growth to half of the bytes acknowledged, so a curve far ahead of the window cannot
  // cause a sudden burst.
  target = std::min(target, WrapAdd(window, ackedBytesCount_ / 2));
  // The Reno-friendly estimate grows by alpha datagrams per window acknowledged.
  estimatedTCPcongestionWindow_ =
      WrapAdd(estimatedTCPcongestionWindow_,
              FloorToInt64(static_cast<float>(ackedBytesCount_) * Alpha() *
                           static_cast<float>(kCubicDatagramSize) /
                           static_cast<float>(estimatedTCPcongestionWindow_)));
  ackedBytesCount_ = 0;
  lastTargetCongestionWindow_ = target;
  // The Reno estimate is the lower bound of the result and takes over where the cubic curve is
  // slower, as near its flat point.
  return std::max(target, estimatedTCPcongestionWindow_);
}

// Takes one RTT sample per call. A round starts at the first call after StopRound or Restart, and
// its verdict falls on exactly the eighth sample; later samples of the round change nothing.
bool HybridSlowStart::ShouldExitSlowStart(Duration latestRTT, Duration minRTT,
                                          ByteCount windowInPackets) {
  if (!started_) {
    // A new measuring round, ending with the last packet sent so far.
    endPacketNumber_ = lastSentPacketNumber_;
    currentMinRTT_ = Duration::zero();
    rttSampleCount_ = 0;
    started_ = true;
  }
  if (hystartFound_) return true;
  rttSampleCount_++;
  if (rttSampleCount_ <= kHybridStartMinSamples &&
      (currentMinRTT_ == Duration::zero() || currentMinRTT_ > latestRTT)) {
    currentMinRTT_ = latestRTT;
  }
  if (rttSampleCount_ == kHybridStartMinSamples) {
    // A minimum RTT of 100 ms gives 12.5 ms, so the round's smallest sample must exceed 112.5 ms;
    // 20 ms would give 2.5 ms, which is raised to 4 ms.
    int64_t thresholdUs =
        std::chrono::duration_cast<microseconds>(minRTT).count() >> kHybridStartDelayFactorExp;
    Duration threshold =
        std::clamp<Duration>(microseconds(thresholdUs), kHybridStartDelayMin, kHybridStartDelayMax);
    if (currentMinRTT_ > minRTT + threshold) hystartFound_ = true;
  }
  return windowInPackets >= kHybridStartLowWindow && hystartFound_;
}

// The callback returns bytes per second. Dividing by 8 before multiplying by 5 keeps the infinite
// bandwidth from overflowing 64 bits. It captures `this`, so the sender must stay where it was
// built.
CubicSender::CubicSender(bool reno, ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                         ByteCount initialMaxCongestionWindow)
    : pacer_([this] { return BandwidthEstimate() / 8 * 5 / 4; }, milliseconds(2),
             kDefaultPacerDatagramSize),
      reno_(reno),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      initialMaxCongestionWindow_(initialMaxCongestionWindow),
      maxDatagramSize_(maxDatagramSize) {}

std::unique_ptr<CubicSender> NewCubicSender(bool reno, ByteCount maxDatagramSize,
                                            ByteCount initialCongestionWindow,
                                            ByteCount initialMaxCongestionWindow) {
  return std::make_unique<CubicSender>(reno, maxDatagramSize, initialCongestionWindow,
                                       initialMaxCongestionWindow);
}

bool CubicSender::CanSend(ByteCount bytesInFlight) { return bytesInFlight < congestionWindow_; }

bool CubicSender::HasPacingBudget(TimePoint now) { return pacer_.Budget(now) >= maxDatagramSize_; }

// Recovery lasts until a packet sent after the last cut is acknowledged: if 50 was the highest
// sent at the cut, acknowledging 50 stays in recovery and 51 ends it.
bool CubicSender::InRecovery() {
  return largestAckedPacketNumber_ != kInvalidPacketNumber &&
         largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || rttStats_ == nullptr) return;
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                           congestionWindow_ / maxDatagramSize_)) {
    // Slow start requires a window strictly below the threshold, so making them equal ends it
    // without shrinking the window.
    slowStartThreshold_ = congestionWindow_;
  }
}

void CubicSender::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // Packets sent before the last reduction belong to the loss event already answered.
  if (number <= largestSentAtLastCutback_) return;
  lastCutbackExitedSlowstart_ = InSlowStart();
  if (reno_) {
    congestionWindow_ = FloorToInt64(static_cast<double>(congestionWindow_) * 0.7);
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  congestionWindow_ =
      std::max(congestionWindow_, WrapMul(kCubicMinWindowPackets, maxDatagramSize_));
  // Growth after the cut resumes in congestion avoidance, not slow start.
  slowStartThreshold_ = congestionWindow_;
  // Further losses among the packets already sent will not cut the window again.
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void CubicSender::OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                                TimePoint eventTime) {
  // Has to precede the recovery check, so that the acknowledgement ending recovery can already
  // grow the window. The maximum guards against acknowledgements arriving out of order.
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, number);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart() && hybridSlowStart_.IsEndOfRound(number)) hybridSlowStart_.StopRound();
}

// With a window of 64000 and datagrams of 1280, at least 60160 bytes must have been in flight; in
// slow start anything above 32000 is enough.
bool CubicSender::IsCongestionLimited(ByteCount priorInFlight) const {
  if (priorInFlight >= congestionWindow_) return true;
  ByteCount available = WrapSub(congestionWindow_, priorInFlight);
  bool slowStartLimited =
      congestionWindow_ < slowStartThreshold_ && priorInFlight > congestionWindow_ / 2;
  return slowStartLimited || available <= WrapMul(kMaxBurstPackets, maxDatagramSize_);
}

void CubicSender::MaybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight,
                                    TimePoint eventTime) {
  if (!IsCongestionLimited(priorInFlight)) {
    // Time spent without filling the window must not count as time on the cubic curve.
    cubic_.OnApplicationLimited();
    return;
  }
  ByteCount maxWindow = WrapMul(kCubicMaxWindowPackets, maxDatagramSize_);
  if (congestionWindow_ >= maxWindow) return;
  if (InSlowStart()) {
    congestionWindow_ = WrapAdd(congestionWindow_, maxDatagramSize_);
    return;
  }
  if (reno_) {
    numAckedPackets_++;
    // One datagram per window's worth of acknowledged packets: a window of 12800 with datagrams of
    // 1280 grows to 14080 after ten.
    if (numAckedPackets_ >= static_cast<uint64_t>(congestionWindow_ / maxDatagramSize_)) {
      congestionWindow_ = WrapAdd(congestionWindow_, maxDatagramSize_);
      numAckedPackets_ = 0;
    }
    return;
  }
  Duration minRTT = rttStats_ != nullptr ? rttStats_->MinRTT() : Duration::zero();
  congestionWindow_ = std::min(
      maxWindow, cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRTT, eventTime));
}

void CubicSender::OnPacketSent(TimePoint sentTime, ByteCount, PacketNumber number, ByteCount bytes,
                               bool retransmittable) {
  // Every packet uses pacing budget, but only ack-eliciting ones may move the packet numbers, as
  // the others are never reported acknowledged or lost.
  pacer_.SentPacket(sentTime, bytes);
  if (!retransmittable) return;
  largestSentPacketNumber_ = number;
  hybridSlowStart_.OnPacketSent(number);
}

void CubicSender::OnRetransmissionTimeout(bool packetsRetransmitted) {
  // Ends recovery and lets the next loss cut the window, even when the window itself is kept
  // below.
  largestSentAtLastCutback_ = kInvalidPacketNumber;
  if (!packetsRetransmitted) return;
  hybridSlowStart_.Restart();
  cubic_.Reset();
  // Must be taken before the window collapses. A window of 64000 leaves a threshold of 32000 and
  // restarts slow start from two datagrams.
  slowStartThreshold_ = congestionWindow_ / 2;
  congestionWindow_ = WrapMul(kCubicMinWindowPackets, maxDatagramSize_);
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  // The stack lowers the size after a black-holed probe: a window at the minimum follows the
  // new size either way.
  if (size <= 0) return;
  // Compares against the old size, so it must run before maxDatagramSize_ changes. Going from 1280
  // to 1400 lifts a window of 2560 to 2800; a larger window is left alone.
  if (congestionWindow_ == WrapMul(kCubicMinWindowPackets, maxDatagramSize_)) {
    congestionWindow_ = WrapMul(kCubicMinWindowPackets, size);
  }
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

TimePoint CubicSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

Bandwidth CubicSender::BandwidthEstimate() const {
  if (rttStats_ == nullptr || rttStats_->SmoothedRTT() <= Duration::zero()) {
    return kInfiniteBandwidth;
  }
  auto srtt = static_cast<uint64_t>(Nanos(rttStats_->SmoothedRTT()));
  // Multiplying first keeps precision and fits 64 bits for windows up to about 18 GB. 128000 bytes
  // over 100 ms give 10240000 bits per second.
  return static_cast<uint64_t>(congestionWindow_) * 1000000000ULL / srtt * 8;
}

// The pacer, the datagram size and the RTT statistics pointer carry over to the new path; the
// window, the packet numbers and both growth helpers start afresh.
void CubicSender::OnConnectionMigration() {
  hybridSlowStart_.Restart();
  largestSentPacketNumber_ = kInvalidPacketNumber;
  largestAckedPacketNumber_ = kInvalidPacketNumber;
  largestSentAtLastCutback_ = kInvalidPacketNumber;
  lastCutbackExitedSlowstart_ = false;
  cubic_.Reset();
  numAckedPackets_ = 0;
  congestionWindow_ = initialCongestionWindow_;
  slowStartThreshold_ = initialMaxCongestionWindow_;
}

}  // namespace torvane::transport::quic::congestion
