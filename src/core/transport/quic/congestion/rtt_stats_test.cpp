/*
 * Checks the RTT estimate by feeding a few samples and comparing the results with the smoothing
 * arithmetic written out. The first test follows one estimate from its unmeasured state through
 * two samples; the second covers the cases where the ack delay or the whole sample is left out,
 * and the reset on migration.
 */
#include "core/transport/quic/congestion/rtt_stats.h"

#include <gtest/gtest.h>

namespace torvane::transport::quic::congestion::rtt_stats_test {
namespace {

constexpr Duration Ms(int64_t n) { return milliseconds(n); }

TEST(RTTStats, FirstSampleThenSmoothing) {
  RTTStats s;
  EXPECT_FALSE(s.HasMeasurement());
  EXPECT_EQ(s.SmoothedRTT(), Duration::zero());
  // Before a sample: 333 ms + 4 x 166.5 ms.
  EXPECT_EQ(s.PTO(false), milliseconds(999));
  // Needed before the samples: the cap starts at zero, which would discard every ack delay.
  s.SetMaxAckDelay(milliseconds(25));
  s.UpdateRTT(milliseconds(100), milliseconds(10), true);
  EXPECT_EQ(s.MinRTT(), milliseconds(100));
  EXPECT_EQ(s.SmoothedRTT(), milliseconds(100));
  EXPECT_EQ(s.MeanDeviation(), milliseconds(50));
  // The ack delay counts: 200 - 25 (capped) = 175.
  s.UpdateRTT(milliseconds(200), milliseconds(40), true);
  EXPECT_EQ(s.LatestRTT(), milliseconds(200));
  EXPECT_EQ(s.MinRTT(), milliseconds(100));
  EXPECT_EQ(s.SmoothedRTT(), (Ms(700) + Ms(175)) / 8);
  EXPECT_EQ(s.MeanDeviation(), (Ms(150) + Ms(75)) / 4);
  // In numbers: 109.375 + 4 x 56.25 + 25 = 359.375 ms.
  EXPECT_EQ(s.PTO(true), s.SmoothedRTT() + 4 * s.MeanDeviation() + milliseconds(25));
}

TEST(RTTStats, AckDelayIgnoredBeforeConfirmationAndNeverBelowMinimum) {
  RTTStats s;
  s.SetMaxAckDelay(milliseconds(25));
  s.UpdateRTT(milliseconds(100), Duration::zero(), false);
  s.UpdateRTT(milliseconds(120), milliseconds(20), false);
  // Had the 20 ms delay counted, the adjusted sample would be 100 ms and the smoothed RTT would
  // stay at 100 instead of 102.5.
  EXPECT_EQ(s.SmoothedRTT(), (Ms(700) + Ms(120)) / 8);
  RTTStats t;
  t.SetMaxAckDelay(milliseconds(25));
  t.UpdateRTT(milliseconds(100), Duration::zero(), true);
  // 110 - 20 would fall below the minimum: the sample stays whole.
  t.UpdateRTT(milliseconds(110), milliseconds(20), true);
  EXPECT_EQ(t.SmoothedRTT(), (Ms(700) + Ms(110)) / 8);
  // Neither sample is positive, so the latest RTT must still be the 110 ms from before.
  t.UpdateRTT(Duration::zero(), Duration::zero(), true);
  t.UpdateRTT(-milliseconds(5), Duration::zero(), true);
  EXPECT_EQ(t.LatestRTT(), milliseconds(110));
  t.OnConnectionMigration();
  EXPECT_FALSE(t.HasMeasurement());
  EXPECT_EQ(t.MaxAckDelay(), milliseconds(25));
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::rtt_stats_test
