/*
 * Sets the congestion window and the pacing rate from acknowledgements and losses. CanSend,
 * OnPacketSent and TimeUntilSend store the bytes in flight that later decisions read, and
 * OnCongestionEventEx does the rest in a fixed order: losses, rate and RTT samples, recovery
 * state, mode changes, then the two windows. The bandwidth estimate is derived from the window in
 * force, so the recovery window and the ProbeRTT minimum slow the pacer as well.
 */
#include "core/transport/quic/congestion/bbr_sender.h"

#include <algorithm>

#include "core/transport/quic/congestion/arith.h"

namespace torvane::transport::quic::congestion {

namespace {

// The smallest window, in datagrams of the current size.
constexpr ByteCount kBBRMinWindowPackets = 4;
constexpr ByteCount kBBRMaxWindowPackets = 10000;
// Both filters keep ten rounds.
constexpr int64_t kBBRFilterWindowRounds = 10;
constexpr Duration kBBRMinRttExpiry = seconds(10);
constexpr Duration kBBRProbeRttTime = milliseconds(200);
// The minimum RTT assumed before the first sample.
constexpr Duration kBBRDefaultMinRtt = milliseconds(100);
// Growth under this factor in a round counts as no growth in Startup.
constexpr double kBBRStartupGrowthTarget = 1.25;

ByteCount WindowOfGain(double gain, ByteCount base) {
  // FloorToInt64 saturates before the cap is applied, since a gain above 1 on a very large base
  // may leave the 64-bit range.
  return std::min(FloorToInt64(gain * static_cast<double>(base)), kMaxByteCount);
}

}  // namespace

// The pacer's callback captures this, so the object must stay at its address. Its division by 8
// turns bits into bytes and comes before the multiplication by 5, which keeps an infinite
// bandwidth from overflowing.
BBRSender::BBRSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow)
    : maxBandwidth_(kBBRFilterWindowRounds, FilterEmptyWhen::kBestTimeIsZero),
      maxAckHeight_(kBBRFilterWindowRounds, FilterEmptyWhen::kBestTimeIsZero),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      pacer_([this] { return BandwidthEstimate() / 8 * 5 / 4; }, milliseconds(2),
             kDefaultPacerDatagramSize),
      maxDatagramSize_(maxDatagramSize) {}

std::unique_ptr<BBRSender> NewBBRSender(ByteCount maxDatagramSize,
                                        ByteCount initialCongestionWindow, ByteCount) {
  return std::make_unique<BBRSender>(maxDatagramSize, initialCongestionWindow);
}

ByteCount BBRSender::MinCongestionWindow() const {
  return WrapMul(kBBRMinWindowPackets, maxDatagramSize_);
}

bool BBRSender::CanSend(ByteCount bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return bytesInFlight < GetCongestionWindow();
}

// ProbeRTT takes precedence over recovery. Neither cap is written to congestionWindow_, so the
// full window is back in force when the mode or the recovery ends.
ByteCount BBRSender::GetCongestionWindow() {
  if (mode_ == BBRMode::kProbeRTT) return MinCongestionWindow();
  if (InRecovery()) return std::min(congestionWindow_, recovery_.Window());
  return congestionWindow_;
}

bool BBRSender::HasPacingBudget(TimePoint now) { return pacer_.Budget(now) >= maxDatagramSize_; }

void BBRSender::OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number,
                             ByteCount bytes, bool retransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = number;
  bytesInFlight_ = bytesInFlight;
  // A send into an empty pipe while the sampler is application-limited keeps the next event from
  // entering ProbeRTT over a minimum RTT that expired while idle.
  if (bytesInFlight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  // Without a start time the first expected byte count would span the time since the clock's zero.
  if (aggregationEpochStartTime_ == kZeroTime) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, number, bytes, bytesInFlight, retransmittable);
}

void BBRSender::SetMaxDatagramSize(ByteCount size) {
  // Lowered after a black-holed probe as well as raised: a window at the minimum follows the
  // new size either way.
  if (size <= 0) return;
  // Must be tested before the size changes: at 1200 a window of 4800 is the minimum and becomes
  // 5600 at 1400, while 12,000 stays as it is.
  bool atMinimum = congestionWindow_ == MinCongestionWindow();
  maxDatagramSize_ = size;
  if (atMinimum) congestionWindow_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

TimePoint BBRSender::TimeUntilSend(ByteCount bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return pacer_.TimeUntilSend();
}

Bandwidth BBRSender::BandwidthEstimate() {
  if (rttStats_ == nullptr || rttStats_->SmoothedRTT() <= Duration::zero()) {
    return kInfiniteBandwidth;
  }
  // For example, 40,960 bytes over 50 ms are 819,200 bytes or 6,553,600 bits per second.
  auto srtt = static_cast<uint64_t>(Nanos(rttStats_->SmoothedRTT()));
  return static_cast<uint64_t>(GetCongestionWindow()) * 1000000000ULL / srtt * 8;
}

// With a window of 40,960, a smoothed RTT of 50 ms and a minimum of 40 ms, bdp is 32,768 bytes and
// a gain of 2.0 gives 65,536.
ByteCount BBRSender::GetTargetCongestionWindow(double gain) {
  Duration minRtt = minRtt_ > Duration::zero() ? minRtt_ : kBBRDefaultMinRtt;
  Bandwidth bw = BandwidthEstimate();
  ByteCount bdp = bw == kInfiniteBandwidth ? kMaxByteCount : BytesIn(bw, minRtt);
  // bdp is 0 on the event that enters recovery, where the recovery window still reads 0; the
  // initial window then stands in.
  ByteCount target = WindowOfGain(gain, bdp == 0 ? initialCongestionWindow_ : bdp);
  return std::max(target, MinCongestionWindow());
}

void BBRSender::OnCongestionEventEx(ByteCount, TimePoint eventTime,
                                    std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  // Acknowledged bytes are measured as the growth of this total, so packets the sampler does not
  // track add nothing.
  ByteCount totalBytesAckedBefore = sampler_.TotalBytesAcked();
  ByteCount lostBytes = 0;
  for (const LostPacketInfo& p : lost) {
    sampler_.OnCongestionEvent(p.packetNumber);
    lostBytes = WrapAdd(lostBytes, p.bytesLost);
  }
  bool isRoundStart = false;
  bool minRttExpired = false;
  // An event with losses alone starts no round and cannot enter recovery, but still runs the mode
  // and window steps below.
  if (!acked.empty()) {
    PacketNumber lastAcked = acked.back().packetNumber;
    if (currentRoundTripEnd_ == 0 || currentRoundTripEnd_ < lastAcked) {
      roundTripCount_++;
      currentRoundTripEnd_ = lastAcked;
      isRoundStart = true;
    }
    // Sampling comes first because it adds the acknowledged bytes to the total and refreshes the
    // bandwidth filter that the aggregation step reads.
    minRttExpired = UpdateBandwidthAndMinRtt(eventTime, acked);
    recovery_.Update(lastAcked, !lost.empty(), isRoundStart, lastSendPacket_, currentRoundTripEnd_);
    UpdateAckAggregationBytes(eventTime, sampler_.TotalBytesAcked() - totalBytesAckedBefore);
  }
  if (isRoundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain();
  MaybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);
  ByteCount ackedBytes = sampler_.TotalBytesAcked() - totalBytesAckedBefore;
  CalculateCongestionWindow(ackedBytes);
  recovery_.CalculateWindow(bytesInFlight_, ackedBytes, lostBytes, MinCongestionWindow(),
                            maxDatagramSize_);
}

bool BBRSender::UpdateBandwidthAndMinRtt(TimePoint now, std::span<const AckedPacketInfo> acked) {
  Duration sampleMinRtt = Duration::max();
  for (const AckedPacketInfo& p : acked) {
    BandwidthSample sample = sampler_.OnPacketAcked(now, p.packetNumber);
    lastSampleIsAppLimited_ = sample.stateAtSend.isAppLimited;
    if (!sample.stateAtSend.isAppLimited) hasNoAppLimitedSample_ = true;
    if (sample.rtt > Duration::zero()) sampleMinRtt = std::min(sampleMinRtt, sample.rtt);
    // An application-limited rate can understate the path, so it counts only when it beats the
    // estimate.
    if (!sample.stateAtSend.isAppLimited || sample.bandwidth > BandwidthEstimate()) {
      maxBandwidth_.Update(sample.bandwidth, roundTripCount_);
    }
  }
  if (sampleMinRtt == Duration::max()) return false;
  // Decided before minRtt_ is replaced: after ten seconds even a larger sample is taken, and the
  // result asks for ProbeRTT.
  bool expired = minRtt_ > Duration::zero() && now > minRttTimestamp_ + kBBRMinRttExpiry;
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == Duration::zero()) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

ByteCount BBRSender::UpdateAckAggregationBytes(TimePoint ackTime, ByteCount newlyAcked) {
  ByteCount expected = BytesIn(maxBandwidth_.GetBest(), ackTime - aggregationEpochStartTime_);
  // Compared before the new bytes are added. At 8,000,000 bits per second 10 ms allow 10,000
  // bytes: 9600 counted so far restart the epoch, while 12,000 plus 2400 new ones leave 4400
  // extra.
  if (aggregationEpochBytes_ <= expected) {
    // Acknowledgements arrive no faster than the bandwidth: a new epoch.
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = ackTime;
    return 0;
  }
  aggregationEpochBytes_ = WrapAdd(aggregationEpochBytes_, newlyAcked);
  ByteCount extra = aggregationEpochBytes_ - expected;
  maxAckHeight_.Update(extra, roundTripCount_);
  return extra;
}

void BBRSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  Bandwidth estimate = BandwidthEstimate();
  Bandwidth target =
      FloorToUint64(static_cast<double>(bandwidthAtLastRound_) * kBBRStartupGrowthTarget);
  // The baseline moves only when the target is met: after 6,553,600 a round needs 8,192,000.
  // Application-limited rounds returned above, so they neither count nor reset the count.
  if (estimate >= target) {
    bandwidthAtLastRound_ = estimate;
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  roundsWithoutBandwidthGain_++;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_) isAtFullBandwidth_ = true;
}

void BBRSender::EnterProbeBandwidthMode() {
  mode_ = BBRMode::kProbeBW;
  congestionWindowGain_ = congestionWindowGainConst_;
}

void BBRSender::MaybeExitStartupOrDrain() {
  if (mode_ == BBRMode::kStartup && isAtFullBandwidth_) {
    mode_ = BBRMode::kDrain;
    congestionWindowGain_ = highCwndGain_;
  }
  // Tested right after the step above, so one event can pass from Startup through Drain to ProbeBW
  // when little is in flight.
  if (mode_ == BBRMode::kDrain && GetTargetCongestionWindow(1.0) >= bytesInFlight_) {
    EnterProbeBandwidthMode();
  }
}

void BBRSender::MaybeEnterOrExitProbeRtt(TimePoint now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != BBRMode::kProbeRTT) {
    mode_ = BBRMode::kProbeRTT;
    exitProbeRttAt_ = kZeroTime;
  }
  if (mode_ == BBRMode::kProbeRTT) {
    // Repeated on each event of the probe, which moves the end of the application-limited phase to
    // the newest packet sent.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == kZeroTime) {
      // The probe's 200 ms start once the pipe has drained to the minimum window.
      if (bytesInFlight_ < MinCongestionWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = now + kBBRProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      // A round start on the event that set the exit time does not count; a later one is needed
      // besides the 200 ms.
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // The ten-second expiry restarts here, at the end of the probe.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          EnterProbeBandwidthMode();
        } else {
          mode_ = BBRMode::kStartup;
          congestionWindowGain_ = highCwndGain_;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BBRSender::CalculateCongestionWindow(ByteCount ackedBytes) {
  if (mode_ == BBRMode::kProbeRTT) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
  // At full bandwidth the window rises by at most the acknowledged bytes but drops to the target
  // at once: from 40,000 with 2400 acknowledged, a target of 50,000 gives 42,400 and one of 30,000
  // gives 30,000. Before that it does not shrink towards the target.
  if (isAtFullBandwidth_) {
    target = SaturatingAdd(target, maxAckHeight_.GetBest());
    congestionWindow_ = std::min(target, SaturatingAdd(congestionWindow_, ackedBytes));
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ = SaturatingAdd(congestionWindow_, ackedBytes);
  }
  // With 1200-byte datagrams the range is 4800 to 12,000,000 bytes, which also cuts down a larger
  // initial window.
  congestionWindow_ = std::clamp(congestionWindow_, MinCongestionWindow(),
                                 WrapMul(kBBRMaxWindowPackets, maxDatagramSize_));
}

}  // namespace torvane::transport::quic::congestion
