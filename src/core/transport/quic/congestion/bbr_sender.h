/*
 * Declares a sender that its owner drives through callbacks and reads through window, pacing and
 * mode getters. The owner reports sends and the bytes in flight, then hands over acknowledgements
 * and losses together in OnCongestionEventEx, the one entry point that changes mode and recovery
 * state. The resulting window feeds BandwidthEstimate, which the pacer obtains through a callback.
 * The state is held in plain fields without a lock, so calls must not overlap.
 */
#pragma once
// The first BBR sender ("bbr_selvane_v1"): the BBR modes (Startup, Drain, ProbeBW, ProbeRTT)
// and a loss-recovery window, with a bandwidth estimate of the window per smoothed RTT, paced
// at 5/4 of it by the CUBIC sender's pacer. The measured delivery rate only feeds the
// ACK-aggregation allowance.
#include <memory>

#include "core/transport/quic/congestion/bandwidth_sampler.h"
#include "core/transport/quic/congestion/bbr_recovery.h"
#include "core/transport/quic/congestion/congestion.h"
#include "core/transport/quic/congestion/pacer.h"
#include "core/transport/quic/congestion/windowed_filter.h"

namespace torvane::transport::quic::congestion {

class BBRSender final : public EventDrivenControl {
 public:
  BBRSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow);

  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(TimePoint now) override;
  bool InRecovery() override { return recovery_.InRecovery(); }
  bool InSlowStart() override { return mode_ == BBRMode::kStartup; }
  void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override;
  void SetMaxDatagramSize(ByteCount size) override;
  // The pointer is kept but not owned, so the stats must outlive their use here; while it is null
  // the bandwidth estimate is infinite.
  void SetRTTStatsProvider(const RTTStats* stats) override { rttStats_ = stats; }
  TimePoint TimeUntilSend(ByteCount bytesInFlight) override;
  void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                           std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  // The window per smoothed RTT in bits per second; infinite before the first RTT sample.
  Bandwidth BandwidthEstimate();
  ByteCount GetBytesInFlight() const { return bytesInFlight_; }
  ByteCount GetTargetCongestionWindow(double gain);
  ByteCount MinCongestionWindow() const;

  BBRMode Mode() const { return mode_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  Duration MinRtt() const { return minRtt_; }
  ByteCount RecoveryWindow() const { return recovery_.Window(); }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  const Pacer& GetPacer() const { return pacer_; }
  const BandwidthSampler& Sampler() const { return sampler_; }

 private:
  bool UpdateBandwidthAndMinRtt(TimePoint now, std::span<const AckedPacketInfo> acked);
  ByteCount UpdateAckAggregationBytes(TimePoint ackTime, ByteCount newlyAcked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain();
  void EnterProbeBandwidthMode();
  void MaybeEnterOrExitProbeRtt(TimePoint now, bool isRoundStart, bool minRttExpired);
  void CalculateCongestionWindow(ByteCount ackedBytes);

  BBRMode mode_ = BBRMode::kStartup;
  const RTTStats* rttStats_ = nullptr;
  // As last reported to CanSend, OnPacketSent or TimeUntilSend; an acknowledgement event reads it
  // and leaves it unchanged.
  ByteCount bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  int64_t roundTripCount_ = 0;
  PacketNumber lastSendPacket_ = kInvalidPacketNumber;
  // 0 before the first round; entering recovery moves it too, through the reference given to
  // BBRRecovery::Update.
  PacketNumber currentRoundTripEnd_ = 0;
  WindowedFilter<Bandwidth, int64_t> maxBandwidth_;
  WindowedFilter<ByteCount, int64_t> maxAckHeight_;
  TimePoint aggregationEpochStartTime_;
  ByteCount aggregationEpochBytes_ = 0;
  // Zero until the first valid RTT sample; the target window assumes 100 ms until then.
  Duration minRtt_{};
  TimePoint minRttTimestamp_;
  // The window before the ProbeRTT and recovery caps, which GetCongestionWindow applies.
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  double highCwndGain_ = 2.77;
  // Drain and a return from ProbeRTT to Startup set it to 2.77, ProbeBW to 2.0.
  double congestionWindowGain_ = 1.0;
  double congestionWindowGainConst_ = 2.0;
  int64_t numStartupRtts_ = 3;
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  // The estimate of the last round that met the growth target, which need not be the previous
  // round.
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  // kZeroTime while the probe still waits for the pipe to drain.
  TimePoint exitProbeRttAt_;
  bool probeRttRoundPassed_ = false;
  // Overwritten for each acknowledged packet, so the last one of an event decides whether the
  // growth check runs.
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  BBRRecovery recovery_;
  Pacer pacer_;
  ByteCount maxDatagramSize_;
};

// The third argument (a maximum window) is not used by this sender.
std::unique_ptr<BBRSender> NewBBRSender(ByteCount maxDatagramSize,
                                        ByteCount initialCongestionWindow,
                                        ByteCount initialMaxCongestionWindow);

}  // namespace torvane::transport::quic::congestion
