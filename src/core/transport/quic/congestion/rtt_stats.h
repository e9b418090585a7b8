#pragma once
// The RTT estimate of one QUIC connection (RFC 9002 section 5): the stack updates it from
// acknowledgements, the congestion controller reads it. Before the first sample every
// measured value is zero and the probe timeout works from the initial RTT.
#include "core/common/runtime/time.h"

namespace torvane::transport::quic::congestion {

class RTTStats {
 public:
  // RFC 9002's kInitialRtt and kGranularity.
  static constexpr Duration kDefaultInitialRTT = milliseconds(333);
  static constexpr Duration kGranularity = milliseconds(1);

  // Zero until the first sample.
  Duration MinRTT() const { return minRTT_; }
  Duration LatestRTT() const { return latestRTT_; }
  Duration SmoothedRTT() const { return smoothedRTT_; }
  Duration MeanDeviation() const { return meanDeviation_; }
  Duration MaxAckDelay() const { return maxAckDelay_; }
  bool HasMeasurement() const { return smoothedRTT_ > Duration::zero(); }
  // The smoothed RTT, or the initial RTT before the first sample.
  Duration SmoothedOrInitialRTT() const { return HasMeasurement() ? smoothedRTT_ : initialRTT_; }

  // The peer's max_ack_delay transport parameter.
  void SetMaxAckDelay(Duration d) { maxAckDelay_ = d; }
  // The RTT to start from (a remembered one of a resumed session); ignored once measured or
  // when not positive.
  void SetInitialRTT(Duration d);

  // One RTT sample: the time from sending the largest newly acknowledged ack-eliciting packet
  // to its acknowledgement, with the peer's reported ack delay. The ack delay counts only once
  // the handshake is confirmed (then capped at max_ack_delay) and never takes the sample below
  // the minimum RTT. A sample that is not positive is ignored.
  void UpdateRTT(Duration sample, Duration ackDelay, bool handshakeConfirmed);

  // The probe timeout: smoothed RTT + max(4 x RTT variation, granularity), plus
  // max_ack_delay in the application data space.
  Duration PTO(bool includeMaxAckDelay) const;
  // The time-threshold loss delay: 9/8 of the larger of the smoothed and the latest RTT, at
  // least the granularity.
  Duration LossDelay() const;

  // A new path: the estimate starts again from the initial RTT.
  void OnConnectionMigration();

 private:
  Duration initialRTT_ = kDefaultInitialRTT;
  Duration minRTT_{};
  Duration latestRTT_{};
  Duration smoothedRTT_{};
  Duration meanDeviation_{};
  Duration maxAckDelay_{};
};

}  // namespace torvane::transport::quic::congestion
