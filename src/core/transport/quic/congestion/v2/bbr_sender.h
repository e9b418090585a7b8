/*
 * Declares a congestion controller that an event loop drives from both ends of a packet's life.
 * Before a send, the caller asks CanSend for window room and HasPacingBudget for pacing room, then
 * reports the packet through OnPacketSent. Acknowledgements and losses come back together through
 * OnCongestionEventEx. The mode, gains, window and pacing rate are kept here as shared state,
 * while sampling, pacing and the recovery window are delegated to member objects. Sizes are in
 * bytes and Bandwidth is in bits per second, so the pacer's figure is the rate divided by eight.
 */
#pragma once
// The second BBR sender ("bbr", "bbr_selvane_v2"): the BBR modes over the delivery-rate
// sampler, with the bandwidth estimate the windowed maximum of delivery-rate samples, a
// pacing rate that follows it with the mode's gain, and a loss-recovery window once the
// bottleneck bandwidth has been found. A profile ("standard", "aggressive", "conservative")
// sets the startup and drain gains and a group of refinements.
#include <memory>
#include <string>
#include <string_view>

#include "core/transport/quic/congestion/bbr_recovery.h"
#include "core/transport/quic/congestion/congestion.h"
#include "core/transport/quic/congestion/pacer.h"
#include "core/transport/quic/congestion/v2/bandwidth_sampler.h"
#include "core/transport/quic/congestion/windowed_filter.h"

namespace torvane::transport::quic::congestion::v2 {

using Profile = std::string;

// Profile names match exactly, including case: "Aggressive" or an empty string gets the standard
// settings, while GetProfile still returns the name as it was given.
inline constexpr std::string_view kProfileStandard = "standard";
inline constexpr std::string_view kProfileAggressive = "aggressive";
inline constexpr std::string_view kProfileConservative = "conservative";

// The first phase of a ProbeBW cycle: uniform over the eight but never the draining one (0.75).
int RandomProbeBWStartPhase();

class BBRSender final : public EventDrivenControl {
 public:
  BBRSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
            ByteCount maxCongestionWindow, std::string_view profile);

  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(TimePoint now) override;
  bool InRecovery() override { return recovery_.InRecovery(); }
  bool InSlowStart() override { return mode_ == BBRMode::kStartup; }
  void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override;
  // Rescales the minimum and maximum windows with the datagram size, in either direction. A sender
  // at its initial window of 38400 bytes moves from 1200 to 1400 byte datagrams with a window of
  // 44800, still 32 packets; one at the minimum of 4800 moves to 4000 when the size drops to 1000.
  void SetMaxDatagramSize(ByteCount size) override;
  // Keeps the pointer without owning it, so the stats object must outlive its use by this sender.
  void SetRTTStatsProvider(const RTTStats* stats) override { rttStats_ = stats; }
  TimePoint TimeUntilSend(ByteCount bytesInFlight) override;
  void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                           std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  // Does nothing: losses count only through the lost span of OnCongestionEventEx, so one reported
  // here alone changes no state.
  void OnPacketLost(PacketNumber, ByteCount, ByteCount) {}

  // The pacing rate; before it is first set, the high gain times the initial window per
  // minimum RTT.
  Bandwidth PacingRate() const;
  // PacingRate in bytes per second, at least 64 KiB.
  uint64_t BandwidthForPacer() const;
  // Gives 100 ms on a fresh sender, so a rate can be formed before the first RTT sample: 2.885 x
  // 38400 bytes per 100 ms is 1107840 bytes per second, or 8862720 bits per second.
  Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  Bandwidth BandwidthEstimate() const { return maxBandwidth_.GetBest(); }

  BBRMode Mode() const { return mode_; }
  RoundTripCount RoundCount() const { return roundTripCount_; }
  const Profile& GetProfile() const { return profile_; }
  double HighGain() const { return highGain_; }
  double HighCwndGain() const { return highCwndGain_; }
  double DrainGain() const { return drainGain_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  double CongestionWindowGainConstant() const { return congestionWindowGainConstant_; }
  int64_t NumStartupRtts() const { return numStartupRtts_; }
  bool DrainToTarget() const { return drainToTarget_; }
  bool DetectOvershooting() const { return detectOvershooting_; }
  uint8_t BytesLostMultiplier() const { return bytesLostMultiplierWhileDetectingOvershooting_; }
  bool EnableAckAggregationDuringStartup() const { return enableAckAggregationDuringStartup_; }
  bool ExpireAckAggregationInStartup() const { return expireAckAggregationInStartup_; }
  int CycleCurrentOffset() const { return cycleCurrentOffset_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  ByteCount MinCongestionWindow() const { return minCongestionWindow_; }
  ByteCount MaxCongestionWindow() const { return maxCongestionWindow_; }
  ByteCount InitialCongestionWindow() const { return initialCongestionWindow_; }
  ByteCount RecoveryWindow() const { return recovery_.Window(); }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  ByteCount BytesInFlight() const { return bytesInFlight_; }
  const Pacer& GetPacer() const { return pacer_; }
  const BandwidthSampler& Sampler() const { return sampler_; }

 private:
  void ApplyProfile(std::string_view profile);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(TimePoint now);
  void UpdateGainCyclePhase(TimePoint now, ByteCount priorInFlight, bool hasLosses);
  void CheckIfFullBandwidthReached(const SendTimeState& lastPacketSendState);
  void MaybeExitStartupOrDrain(TimePoint now);
  void MaybeEnterOrExitProbeRtt(TimePoint now, bool isRoundStart, bool minRttExpired);
  void CalculatePacingRate(ByteCount bytesLost);
  void CalculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked);

  const RTTStats* rttStats_ = nullptr;
  Pacer pacer_;
  BBRMode mode_ = BBRMode::kStartup;
  BandwidthSampler sampler_;
  RoundTripCount roundTripCount_ = 0;
  PacketNumber lastSentPacket_ = kInvalidPacketNumber;
  PacketNumber currentRoundTripEnd_ = kInvalidPacketNumber;
  uint64_t numLossEventsInRound_ = 0;
  ByteCount bytesLostInRound_ = 0;
  // The filter's window runs in round trips rather than clock time, so an old maximum expires as
  // roundTripCount_ advances.
  WindowedFilter<Bandwidth, RoundTripCount> maxBandwidth_;
  Duration minRtt_{};
  TimePoint minRttTimestamp_;
  // The four window sizes have no default here, so the constructor must set each of them. The
  // minimum is four datagrams, 4800 bytes at a size of 1200.
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  ByteCount maxCongestionWindow_;
  ByteCount minCongestionWindow_;
  Profile profile_;
  double highGain_ = 2.885;
  double highCwndGain_ = 2.0;
  // Kept as the reciprocal of highGain_, so a profile that changes one must change the other: 2.25
  // for the conservative profile goes with about 0.444.
  double drainGain_ = 1.0 / 2.885;
  // Zero stands for a rate not set yet, for which PacingRate falls back to the initial window.
  Bandwidth pacingRate_ = 0;
  // The 1.0 gains do not outlast construction: a new standard sender already reports a pacing gain
  // of 2.885 and a window gain of 2.0.
  double pacingGain_ = 1.0;
  double congestionWindowGain_ = 1.0;
  double congestionWindowGainConstant_ = 2.0;
  int64_t numStartupRtts_ = 3;
  // Index into the eight ProbeBW phases; phase 1 is the draining one, which a cycle may pass
  // through but not start in.
  int cycleCurrentOffset_ = 0;
  TimePoint lastCycleStart_;
  // Startup reaches this by numStartupRtts_ rounds without growth or, sooner, by a round with
  // heavy loss. Until it is set, losses do not start recovery.
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  // ProbeRTT lasts at least 200 ms from the time bytes in flight have come down to about the
  // minimum window, not merely from entry into the mode.
  TimePoint exitProbeRttAt_;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  BBRRecovery recovery_;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  // A one-time check that the conservative profile turns on and that reads false once it has run.
  // The pacing rate still stays at or above the initial window per minimum RTT, 6144000 bits per
  // second for 38400 bytes and 50 ms.
  bool detectOvershooting_ = false;
  ByteCount bytesLostWhileDetectingOvershooting_ = 0;
  uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  ByteCount cwndToCalculateMinPacingRate_;
  // Members are initialised in declaration order, so pacer_, sampler_ and the windows are built
  // before this field. Their initialisers have to use the constructor's argument, not this member.
  ByteCount maxDatagramSize_;
  ByteCount bytesInFlight_ = 0;
};

std::unique_ptr<BBRSender> NewBBRSender(ByteCount maxDatagramSize,
                                        ByteCount initialCongestionWindow,
                                        ByteCount maxCongestionWindow, std::string_view profile);

}  // namespace torvane::transport::quic::congestion::v2
