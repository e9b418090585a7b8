/*
 * Keeps a running RTT estimate and derives the probe timeout and the loss delay from it. UpdateRTT
 * seeds the estimate with the first sample and smooths later ones into it. A positive smoothed RTT
 * is what marks the estimate as measured, so from then on PTO uses the measured deviation and
 * SetInitialRTT has no effect.
 */
#include "core/transport/quic/congestion/rtt_stats.h"

#include <algorithm>

namespace torvane::transport::quic::congestion {

void RTTStats::SetInitialRTT(Duration d) {
  if (HasMeasurement() || d <= Duration::zero()) return;
  initialRTT_ = d;
}

void RTTStats::UpdateRTT(Duration sample, Duration ackDelay, bool handshakeConfirmed) {
  if (sample <= Duration::zero()) return;
  latestRTT_ = sample;
  if (!HasMeasurement()) {
    minRTT_ = sample;
    smoothedRTT_ = sample;
    meanDeviation_ = sample / 2;
    return;
  }
  minRTT_ = std::min(minRTT_, sample);
  if (!handshakeConfirmed || ackDelay < Duration::zero()) ackDelay = Duration::zero();
  ackDelay = std::min(ackDelay, maxAckDelay_);
  Duration adjusted = sample;
  // With a minimum of 100 ms, 200 - 25 gives 175, but 110 - 20 would undercut the minimum, so 110
  // is used whole.
  if (sample >= minRTT_ + ackDelay) adjusted = sample - ackDelay;
  // The deviation is taken against the old smoothed RTT, so this must come before smoothedRTT_
  // changes.
  Duration diff = smoothedRTT_ > adjusted ? smoothedRTT_ - adjusted : adjusted - smoothedRTT_;
  meanDeviation_ = (meanDeviation_ * 3 + diff) / 4;
  smoothedRTT_ = (smoothedRTT_ * 7 + adjusted) / 8;
}

Duration RTTStats::PTO(bool includeMaxAckDelay) const {
  Duration smoothed = SmoothedOrInitialRTT();
  Duration variation = HasMeasurement() ? meanDeviation_ : initialRTT_ / 2;
  Duration pto = smoothed + std::max(variation * 4, kGranularity);
  if (includeMaxAckDelay) pto += maxAckDelay_;
  return pto;
}

Duration RTTStats::LossDelay() const {
  Duration base = std::max(SmoothedOrInitialRTT(), latestRTT_);
  return std::max(base * 9 / 8, kGranularity);
}

void RTTStats::OnConnectionMigration() {
  // Saved first, since the reset below clears these two settings as well.
  Duration initial = initialRTT_;
  Duration maxAckDelay = maxAckDelay_;
  *this = RTTStats{};
  initialRTT_ = initial;
  maxAckDelay_ = maxAckDelay;
}

}  // namespace torvane::transport::quic::congestion
