#include "core/transport/quic/congestion/pacer.h"

#include <gtest/gtest.h>

#include "core/transport/quic/congestion/arith.h"

namespace torvane::transport::quic::congestion::pacer_test {
namespace {

const TimePoint kStart = TimePoint(seconds(100));

TEST(Pacer, BudgetRefillsUpToTheBurstAndNeverGoesNegative) {
  // 1,250,000 bytes per second: two milliseconds are 2500 bytes, less than ten datagrams.
  Pacer p([] { return uint64_t{1250000}; }, milliseconds(2), 1252, 12520);
  EXPECT_EQ(p.MaxBurstSize(), 12520);
  EXPECT_EQ(p.Budget(kStart), 12520);
  EXPECT_EQ(p.TimeUntilSend(), kZeroTime);
  p.SentPacket(kStart, 20000);
  EXPECT_EQ(p.BudgetAtLastSent(), 0);
  // (1252 bytes) / (1.25 bytes per microsecond), rounded up: 1001.6 us.
  EXPECT_EQ(p.TimeUntilSend(), kStart + nanoseconds(1001600));
  EXPECT_EQ(p.Budget(kStart + milliseconds(1)), 1250);
  EXPECT_EQ(p.Budget(kStart + seconds(5)), 12520);
  // A small shortfall still waits the one-millisecond floor.
  p.SentPacket(kStart + milliseconds(1), 1000);
  EXPECT_EQ(p.BudgetAtLastSent(), 250);
  EXPECT_EQ(p.TimeUntilSend(), kStart + milliseconds(2));
  // A time before the last send adds nothing.
  EXPECT_EQ(p.Budget(kStart), 250);
}

TEST(Pacer, InfiniteBandwidthSaturates) {
  Pacer p([] { return kInfiniteBandwidth / 8 * 5 / 4; }, milliseconds(2), 1252);
  EXPECT_EQ(p.BudgetAtLastSent(), p.MaxBurstSize());
  EXPECT_GT(p.MaxBurstSize(), ByteCount{1} << 50);
  for (int i = 0; i < 1000; i++) p.SentPacket(kStart, 65535);
  EXPECT_GT(p.Budget(kStart), 0);
  EXPECT_EQ(p.Budget(kStart + seconds(3600)), p.MaxBurstSize());
  EXPECT_EQ(p.TimeUntilSend(), kZeroTime);
  // The refill of a long pause saturates instead of wrapping negative.
  Pacer q([] { return kInfiniteBandwidth; }, seconds(1000000), 1280);
  EXPECT_EQ(q.MaxBurstSize(), kMaxByteCount);
  q.SentPacket(kStart, 1280);
  EXPECT_EQ(q.Budget(kStart + seconds(10000)), kMaxByteCount);
}

TEST(Pacer, ZeroBandwidthWaitsWithoutDividingByZero) {
  Pacer p([] { return uint64_t{0}; }, milliseconds(2), 1252, 0);
  p.SentPacket(kStart, 20000);
  // As slow as one byte per second: 1252 s for a datagram.
  EXPECT_EQ(p.TimeUntilSend(), kStart + seconds(1252));
}

TEST(Arith, RatesAndConversions) {
  EXPECT_EQ(RateOf(1250, milliseconds(1)), 10000000u);
  EXPECT_EQ(RateOf(kMaxByteCount, nanoseconds(1)), kInfiniteBandwidth);
  EXPECT_EQ(BytesIn(8000, seconds(1)), 1000);
  EXPECT_EQ(BytesIn(kInfiniteBandwidth, seconds(1000)), kMaxByteCount);
  EXPECT_EQ(FloorToInt64(1e300), INT64_MAX);
  EXPECT_EQ(FloorToUint64(-3.5), 0u);
  EXPECT_EQ(WrapAdd(INT64_MAX, 1), INT64_MIN);
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::pacer_test
