/*
 * Controls sending with a model of the path: the highest recent bandwidth and the lowest recent
 * RTT. OnCongestionEventEx drives it all. It counts rounds, feeds the sampler, updates both
 * filters, moves the mode machine (Startup, Drain, ProbeBW, ProbeRTT), and last derives the pacing
 * rate and the windows. The modes act only through pacingGain_ and congestionWindowGain_, apart
 * from ProbeRTT, which pins the window to its minimum. The order inside an event matters, since
 * each step reads what the earlier ones have just written.
 */
#include "core/transport/quic/congestion/v2/bbr_sender.h"

#include <algorithm>
#include <array>
#include <random>

#include "core/transport/quic/congestion/arith.h"

namespace torvane::transport::quic::congestion::v2 {

namespace {

constexpr ByteCount kBBR2MinWindowPackets = 4;
// Counted in round trips and used for both the bandwidth maximum and the ACK aggregation maximum,
// so an old peak fades after about ten rounds.
constexpr RoundTripCount kBBR2FilterWindowRounds = 10;
constexpr Duration kBBR2MinRttExpiry = seconds(10);
constexpr Duration kBBR2ProbeRttTime = milliseconds(200);
constexpr Duration kBBR2DefaultMinRtt = milliseconds(100);
constexpr double kBBR2StartupGrowthTarget = 1.25;
// ProbeRTT's drain target above the minimum window: a typical full datagram.
constexpr ByteCount kBBR2ProbeRttExtra = 1452;
// Loss in a Startup round that also ends Startup: at least this many loss events, and more
// than this share of the bytes in flight lost.
constexpr uint64_t kBBR2StartupFullLossCount = 8;
constexpr double kBBR2StartupLossThreshold = 0.02;
// Floor for the pacer, in bytes per second; it keeps a tiny bandwidth estimate from stalling the
// sending.
constexpr uint64_t kBBR2MinPacerBytesPerSecond = 65536;
// One phase lasts about one minimum RTT. The phase at 1.25 probes for more bandwidth, and the one
// at 0.75 drains the queue this may have built. The eight gains add up to 8, so the average rate
// equals the estimate.
constexpr std::array<double, 8> kPacingGainCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

// The pacer of this sender, until the stack sets the datagram size.
constexpr ByteCount kBBR2PacerDatagramSize = 1280;

Bandwidth RateOfWindow(ByteCount window, Duration rtt) {
  // An RTT of zero means "not measured" and would divide by zero.
  if (rtt <= Duration::zero()) rtt = kBBR2DefaultMinRtt;
  return RateOf(window, rtt);
}

ByteCount Rescale(ByteCount value, ByteCount newSize, ByteCount oldSize) {
  if (newSize == oldSize || oldSize <= 0) return value;
  // The product is formed in 128 bits so that it cannot overflow before the division. A window of
  // 40960 at size 1280 becomes 46464 at size 1452, which is 32 packets both times.
  return static_cast<ByteCount>(static_cast<__int128>(newSize) * value / oldSize);
}

}  // namespace

int RandomProbeBWStartPhase() {
  thread_local std::mt19937 rng{std::random_device{}()};
  // The remainder is 0 to 6 and values above 0 move up by one, so the result is 0 or 2 to 7. Phase
  // 1, the draining phase, is never the start, as there would be no probe before it to drain.
  int phase = std::uniform_int_distribution<int>(0, 9999)(rng) % 7;
  return phase > 0 ? phase + 1 : phase;
}

// The pacer's callback captures this, so the object must stay at its address for as long as the
// pacer may ask for a rate.
BBRSender::BBRSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                     ByteCount maxCongestionWindow, std::string_view profile)
    : pacer_([this] { return BandwidthForPacer(); }, milliseconds(4), kBBR2PacerDatagramSize,
             10 * kBBR2PacerDatagramSize),
      sampler_(kBBR2FilterWindowRounds),
      maxBandwidth_(kBBR2FilterWindowRounds, FilterEmptyWhen::kBestSampleIsZero),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(WrapMul(kBBR2MinWindowPackets, maxDatagramSize)),
      profile_(profile),
      recovery_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxDatagramSize_(maxDatagramSize) {
  // The profile must come first, because EnterStartupMode copies the gains it sets.
  ApplyProfile(profile);
  EnterStartupMode();
}

std::unique_ptr<BBRSender> NewBBRSender(ByteCount maxDatagramSize,
                                        ByteCount initialCongestionWindow,
                                        ByteCount maxCongestionWindow, std::string_view profile) {
  return std::make_unique<BBRSender>(maxDatagramSize, initialCongestionWindow, maxCongestionWindow,
                                     profile);
}

void BBRSender::ApplyProfile(std::string_view profile) {
  // Any other text, the empty one included, keeps the standard values set at construction.
  if (profile == kProfileAggressive) {
    highGain_ = 3.0;
    highCwndGain_ = 2.25;
    congestionWindowGainConstant_ = 2.5;
    numStartupRtts_ = 4;
    enableAckAggregationDuringStartup_ = true;
    expireAckAggregationInStartup_ = true;
  } else if (profile == kProfileConservative) {
    highGain_ = 2.25;
    highCwndGain_ = 1.75;
    congestionWindowGainConstant_ = 1.75;
    numStartupRtts_ = 2;
    drainToTarget_ = true;
    detectOvershooting_ = true;
    bytesLostMultiplierWhileDetectingOvershooting_ = 1;
    sampler_.EnableOverestimateAvoidance();
    sampler_.SetReduceExtraAckedOnBandwidthIncrease(true);
  }
  // Drain undoes what Startup queued, so its gain is the inverse: 3.0 gives about 0.33 and 2.25
  // about 0.44. It has to follow the profile's choice of highGain_.
  drainGain_ = 1.0 / highGain_;
}

void BBRSender::EnterStartupMode() {
  mode_ = BBRMode::kStartup;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

bool BBRSender::CanSend(ByteCount bytesInFlight) { return bytesInFlight < GetCongestionWindow(); }

// ProbeRTT overrides the window without changing congestionWindow_, so the earlier value is in
// force again when the probe ends. In recovery the smaller of the two windows holds.
ByteCount BBRSender::GetCongestionWindow() {
  if (mode_ == BBRMode::kProbeRTT) return minCongestionWindow_;
  if (InRecovery()) return std::min(congestionWindow_, recovery_.Window());
  return congestionWindow_;
}

bool BBRSender::HasPacingBudget(TimePoint now) { return pacer_.Budget(now) >= maxDatagramSize_; }

void BBRSender::OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number,
                             ByteCount bytes, bool retransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSentPacket_ = number;
  bytesInFlight_ = bytesInFlight;
  // A send into an empty pipe ends an idle period. MaybeEnterOrExitProbeRtt reads the flag at the
  // next event and then clears it.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, number, bytes, bytesInFlight, retransmittable);
}

TimePoint BBRSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

// Prefers the sender's own filtered minimum, then the connection's statistics, then the default of
// 100 ms, so the result is not zero and callers may divide by it.
Duration BBRSender::GetMinRtt() const {
  if (minRtt_ != Duration::zero()) return minRtt_;
  if (rttStats_ != nullptr && rttStats_->MinRTT() != Duration::zero()) return rttStats_->MinRTT();
  return kBBR2DefaultMinRtt;
}

Bandwidth BBRSender::PacingRate() const {
  // Until an event has set a rate, the initial window per RTT times the Startup gain stands in.
  if (pacingRate_ != 0) return pacingRate_;
  return FloorToUint64(highGain_ *
                       static_cast<double>(RateOfWindow(initialCongestionWindow_, GetMinRtt())));
}

uint64_t BBRSender::BandwidthForPacer() const {
  // The factor 0.125 turns bits into bytes: 8,000,000 bits per second become 1,000,000 bytes per
  // second.
  return std::max(FloorToUint64(static_cast<double>(PacingRate()) * 0.125),
                  kBBR2MinPacerBytesPerSecond);
}

// Multiplies the gain by the bandwidth-delay product, or by the initial window while there is no
// bandwidth estimate. The result is never below the minimum window.
ByteCount BBRSender::GetTargetCongestionWindow(double gain) const {
  ByteCount bdp = BytesIn(maxBandwidth_.GetBest(), GetMinRtt());
  ByteCount base = bdp == 0 ? initialCongestionWindow_ : bdp;
  ByteCount target = std::min(FloorToInt64(gain * static_cast<double>(base)), kMaxByteCount);
  return std::max(target, minCongestionWindow_);
}

void BBRSender::OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                                    std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  // The totals are read before the sampler runs, so that the differences taken afterwards give
  // this event's bytes alone.
  ByteCount totalBytesAckedBefore = sampler_.TotalBytesAcked();
  ByteCount totalBytesLostBefore = sampler_.TotalBytesLost();
  bool isRoundStart = false;
  bool minRttExpired = false;

  // Less in flight than one bandwidth-delay product means the path was not full, so packets sent
  // from here on are marked and their low rates cannot pass for its capacity.
  if (priorInFlight < GetTargetCongestionWindow(1.0)) sampler_.OnAppLimited();

  ByteCount eventBytes = 0;
  for (const AckedPacketInfo& p : acked) eventBytes = WrapAdd(eventBytes, p.bytesAcked);
  for (const LostPacketInfo& p : lost) eventBytes = WrapAdd(eventBytes, p.bytesLost);
  // The reported sizes are used here, so packets the sampler does not track also leave the count.
  bytesInFlight_ = WrapSub(priorInFlight, eventBytes);

  if (!acked.empty()) {
    PacketNumber lastAcked = acked.back().packetNumber;
    // A round ends when a packet sent after the last mark is acknowledged. With the mark at 40, an
    // acknowledgement of 41 starts a round; if 75 was the last packet sent, the mark moves to 75.
    if (currentRoundTripEnd_ == kInvalidPacketNumber || currentRoundTripEnd_ < lastAcked) {
      roundTripCount_++;
      currentRoundTripEnd_ = lastSentPacket_;
      isRoundStart = true;
    }
    // Losses in Startup do not start recovery: they may end Startup instead.
    if (isAtFullBandwidth_) {
      recovery_.Update(lastAcked, !lost.empty(), isRoundStart, lastSentPacket_,
                       currentRoundTripEnd_);
    }
  }

  // Receives the best bandwidth from before this event, which is how the sampler recognises a new
  // maximum. The infinite bound means no cap.
  CongestionEventSample sample = sampler_.OnCongestionEvent(
      eventTime, acked, lost, maxBandwidth_.GetBest(), kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    // Set once a sample was not app-limited and never cleared here. CalculatePacingRate takes it
    // as proof that the bandwidth estimate reflects the path.
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  ByteCount bytesAcked = sampler_.TotalBytesAcked() - totalBytesAckedBefore;
  ByteCount bytesLost = sampler_.TotalBytesLost() - totalBytesLostBefore;
  if (bytesAcked > 0 &&
      (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest())) {
    // An app-limited rate shows only what was sent, so it may raise the maximum but not otherwise
    // enter the filter.
    maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
  }
  if (sample.sampleRtt != kInfiniteRTT) {
    // An expired minimum is replaced by the current sample even if that is larger. This lets the
    // model follow a path whose RTT has grown, and it also triggers ProbeRTT.
    minRttExpired = minRtt_ != Duration::zero() && eventTime > minRttTimestamp_ + kBBR2MinRttExpiry;
    if (minRttExpired || sample.sampleRtt < minRtt_ || minRtt_ == Duration::zero()) {
      minRtt_ = sample.sampleRtt;
      minRttTimestamp_ = eventTime;
    }
  }
  if (!lost.empty()) {
    // Counts events with losses, not lost packets, because the Startup check asks for repeated
    // loss.
    numLossEventsInRound_++;
    bytesLostInRound_ = WrapAdd(bytesLostInRound_, bytesLost);
  }
  // Runs before the mode changes below, so a phase that starts in this event is not advanced by
  // it.
  if (mode_ == BBRMode::kProbeBW) UpdateGainCyclePhase(eventTime, priorInFlight, !lost.empty());
  if (isRoundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached(sample.lastPacketSendState);
  MaybeExitStartupOrDrain(eventTime);
  MaybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  // From here on the model and the mode are settled. Calculating earlier would apply the gains of
  // a mode that has just ended.
  CalculatePacingRate(bytesLost);
  CalculateCongestionWindow(bytesAcked, sample.extraAcked);
  recovery_.CalculateWindow(bytesInFlight_, bytesAcked, bytesLost, minCongestionWindow_,
                            maxDatagramSize_);

  // Per-packet state below the last acknowledged packet (less two) is no longer needed.
  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(acked.back().packetNumber - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().packetNumber + 1);
  }
  if (isRoundStart) {
    // Cleared only after the full-bandwidth check has read them, so the event that opens a round
    // still counts its losses toward the round before.
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

void BBRSender::EnterProbeBandwidthMode(TimePoint now) {
  mode_ = BBRMode::kProbeBW;
  congestionWindowGain_ = congestionWindowGainConstant_;
  cycleCurrentOffset_ = RandomProbeBWStartPhase();
  lastCycleStart_ = now;
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void BBRSender::UpdateGainCyclePhase(TimePoint now, ByteCount priorInFlight, bool hasLosses) {
  // The normal phase length is one minimum RTT; the two tests below lengthen a probe or shorten a
  // drain.
  bool advance = now - lastCycleStart_ > GetMinRtt();
  // Probing up lasts until the pipe holds the probe's window, unless losses say it is full.
  if (pacingGain_ > 1.0 && !hasLosses && priorInFlight < GetTargetCongestionWindow(pacingGain_)) {
    advance = false;
  }
  // Draining ends as soon as the queue is gone.
  if (pacingGain_ < 1.0 && bytesInFlight_ <= GetTargetCongestionWindow(1.0)) advance = true;
  if (!advance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % static_cast<int>(kPacingGainCycle.size());
  lastCycleStart_ = now;
  double next = kPacingGainCycle[cycleCurrentOffset_];
  // The offset has moved on but the low gain stays in force. Once the data in flight reaches the
  // target, the draining test above forces an advance and the gain finally changes.
  if (drainToTarget_ && pacingGain_ < 1.0 && next == 1.0 &&
      bytesInFlight_ > GetTargetCongestionWindow(1.0)) {
    return;  // keep draining until the target is reached
  }
  pacingGain_ = next;
}

void BBRSender::CheckIfFullBandwidthReached(const SendTimeState& lastPacketSendState) {
  // An app-limited round says nothing about capacity, so it counts neither as growth nor as a
  // stalled round.
  if (lastSampleIsAppLimited_) return;
  Bandwidth best = maxBandwidth_.GetBest();
  Bandwidth target =
      FloorToUint64(static_cast<double>(bandwidthAtLastRound_) * kBBR2StartupGrowthTarget);
  // Growth means at least 25 percent over the last reference: from 8,000,000 the best rate must
  // reach 10,000,000. Only then does the reference move, so slow growth over several rounds can
  // still add up to the target.
  if (best >= target) {
    bandwidthAtLastRound_ = best;
    roundsWithoutBandwidthGain_ = 0;
    // An excess measured against the old, lower bandwidth would be too large now that the estimate
    // has grown.
    if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeightTracker(0, roundTripCount_);
    return;
  }
  roundsWithoutBandwidthGain_++;
  ByteCount inflight = lastPacketSendState.bytesInFlight;
  // Checked only in a round without enough growth. With 100000 bytes in flight, more than 2000
  // must be lost, over at least eight loss events.
  bool tooMuchLoss =
      numLossEventsInRound_ >= kBBR2StartupFullLossCount && lastPacketSendState.isValid &&
      inflight > 0 && bytesLostInRound_ > 0 &&
      bytesLostInRound_ > FloorToInt64(kBBR2StartupLossThreshold * static_cast<double>(inflight));
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || tooMuchLoss) isAtFullBandwidth_ = true;
}

// The two tests run in sequence, so one event can pass from Startup through Drain into ProbeBW
// when the pipe holds no excess.
void BBRSender::MaybeExitStartupOrDrain(TimePoint now) {
  if (mode_ == BBRMode::kStartup && isAtFullBandwidth_) {
    mode_ = BBRMode::kDrain;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  if (mode_ == BBRMode::kDrain && GetTargetCongestionWindow(1.0) >= bytesInFlight_) {
    EnterProbeBandwidthMode(now);
  }
}

void BBRSender::MaybeEnterOrExitProbeRtt(TimePoint now, bool isRoundStart, bool minRttExpired) {
  // The first event after an idle period does not start a probe, as the empty pipe has already
  // given an undisturbed RTT. The expired timestamp was renewed in this same event, so the next
  // chance comes only after another expiry.
  if (minRttExpired && !exitingQuiescence_ && mode_ != BBRMode::kProbeRTT) {
    mode_ = BBRMode::kProbeRTT;
    pacingGain_ = 1.0;
    // kZeroTime marks that the pipe is still draining and the probe's clock has not started.
    exitProbeRttAt_ = kZeroTime;
  }
  if (mode_ == BBRMode::kProbeRTT) {
    // Repeated at every event of the probe, so that rates measured with the tiny window are marked
    // as app-limited.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == kZeroTime) {
      // The probe's 200 ms start once the pipe has drained to about the minimum window.
      if (bytesInFlight_ < minCongestionWindow_ + kBBR2ProbeRttExtra) {
        exitProbeRttAt_ = now + kBBR2ProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      // The flag was cleared when the deadline was set, so a new round has to begin at the small
      // window. Both the time and this round must pass, which covers paths with an RTT above 200
      // ms.
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Starts the next ten seconds at the end of the probe, even if it found no lower RTT.
        minRttTimestamp_ = now;
        // A probe that interrupted Startup returns there, because the bandwidth has not been found
        // yet.
        if (isAtFullBandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BBRSender::CalculatePacingRate(ByteCount bytesLost) {
  Bandwidth best = maxBandwidth_.GetBest();
  // Without an estimate the target would be zero, so the present rate stays.
  if (best == 0) return;
  Bandwidth target = FloorToUint64(pacingGain_ * static_cast<double>(best));
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  Duration minRtt = rttStats_ != nullptr ? rttStats_->MinRTT() : Duration::zero();
  // The first rate comes from the initial window and the measured RTT, without a gain. The return
  // leaves the bandwidth target to the next event.
  if (pacingRate_ == 0 && minRtt != Duration::zero()) {
    pacingRate_ = RateOfWindow(initialCongestionWindow_, minRtt);
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ = WrapAdd(bytesLostWhileDetectingOvershooting_, bytesLost);
    // Losses while pacing above the bandwidth: the startup rate overshoots; lower it once.
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         WrapMul(bytesLostWhileDetectingOvershooting_,
                 bytesLostMultiplierWhileDetectingOvershooting_) > initialCongestionWindow_)) {
      // Without an RTT sample the assumed minimum stands in (a division by zero otherwise).
      Duration rtt = minRtt != Duration::zero() ? minRtt : GetMinRtt();
      // The floor is a window's worth per RTT, so a low early estimate cannot cut the rate too
      // far. Detection is then switched off, which is why this happens once.
      pacingRate_ = std::max(target, RateOfWindow(cwndToCalculateMinPacingRate_, rtt));
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  // Startup never lowers the rate otherwise.
  pacingRate_ = std::max(pacingRate_, target);
}

void BBRSender::CalculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked) {
  // congestionWindow_ is left alone so that it can be used again after the probe.
  if (mode_ == BBRMode::kProbeRTT) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    // Bunched acknowledgements leave gaps in which nothing returns; the largest recent excess is
    // added so that sending can go on through them. Startup uses only this event's excess, and
    // only when the profile asks for it.
    target = SaturatingAdd(target, sampler_.MaxAckHeight());
  } else if (enableAckAggregationDuringStartup_) {
    target = SaturatingAdd(target, extraAcked);
  }
  if (isAtFullBandwidth_) {
    // Growth is limited to the acknowledged bytes, but a cut is immediate. From 50000, with 3000
    // acknowledged, a target of 80000 gives 53000, and a target of 40000 gives 40000.
    congestionWindow_ = std::min(target, SaturatingAdd(congestionWindow_, bytesAcked));
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    // In Startup the window is not cut back to the target. It also grows regardless of the target
    // until a full initial window has been acknowledged.
    congestionWindow_ = SaturatingAdd(congestionWindow_, bytesAcked);
  }
  congestionWindow_ =
      std::max(minCongestionWindow_, std::min(congestionWindow_, maxCongestionWindow_));
}

void BBRSender::SetMaxDatagramSize(ByteCount size) {
  // Lowered after a black-holed probe as well as raised: both rescale the windows.
  if (size <= 0) return;
  // The old values are saved because the scaling and the comparisons below need them after the
  // fields have changed.
  ByteCount oldSize = maxDatagramSize_;
  ByteCount oldMin = minCongestionWindow_;
  ByteCount oldInitial = initialCongestionWindow_;
  maxDatagramSize_ = size;
  initialCongestionWindow_ = Rescale(initialCongestionWindow_, size, oldSize);
  maxCongestionWindow_ = Rescale(maxCongestionWindow_, size, oldSize);
  cwndToCalculateMinPacingRate_ = Rescale(cwndToCalculateMinPacingRate_, size, oldSize);
  minCongestionWindow_ = WrapMul(kBBR2MinWindowPackets, size);
  // A window resting at the old minimum or initial value moves to the matching new one. Any other
  // value was earned from acknowledgements in bytes, so it is only clamped to the new limits.
  if (congestionWindow_ == oldMin) {
    congestionWindow_ = minCongestionWindow_;
  } else if (congestionWindow_ == oldInitial) {
    congestionWindow_ = initialCongestionWindow_;
  } else {
    congestionWindow_ =
        std::max(minCongestionWindow_, std::min(congestionWindow_, maxCongestionWindow_));
  }
  recovery_.ClampWindow(minCongestionWindow_, maxCongestionWindow_);
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace torvane::transport::quic::congestion::v2
