#include "core/transport/quic/congestion/cubic.h"

#include <gtest/gtest.h>

#include "core/transport/quic/congestion/trace_driver.h"

namespace torvane::transport::quic::congestion::cubic_test {
namespace {

constexpr ByteCount kMss = 1200;

std::unique_ptr<CubicSender> Sender(bool reno, ByteCount window) {
  return NewCubicSender(reno, kMss, window, 20000 * kMss);
}

TEST(CubicSender, LossReductionOncePerEventAndFloor) {
  struct Case {
    bool reno;
    ByteCount window, afterFirst, afterSecondEvent;
  };
  for (const Case& c : {Case{false, 100000, 70000, 49000}, Case{true, 100000, 70000, 49000},
                        Case{false, 3000, 2400, 2400}, Case{true, 2500, 2400, 2400}}) {
    SCOPED_TRACE(c.window);
    auto s = Sender(c.reno, c.window);
    TraceDriver d(*s);
    for (int i = 0; i < 10; i++) d.Send();
    EXPECT_TRUE(s->InSlowStart());
    d.Lose({3});
    EXPECT_EQ(s->GetCongestionWindow(), c.afterFirst);
    EXPECT_EQ(s->SlowStartThreshold(), c.afterFirst);
    EXPECT_FALSE(s->InSlowStart());
    // Packets sent before the reduction belong to the same loss event.
    d.Lose({5, 9});
    EXPECT_EQ(s->GetCongestionWindow(), c.afterFirst);
    // Acknowledgements of them do not grow the window: recovery.
    d.Advance(milliseconds(50));
    d.Ack({0, 1, 2});
    EXPECT_TRUE(s->InRecovery());
    EXPECT_EQ(s->GetCongestionWindow(), c.afterFirst);
    PacketNumber later = d.Send();
    d.Lose({later});
    EXPECT_EQ(s->GetCongestionWindow(), c.afterSecondEvent);
  }
}

TEST(CubicSender, RetransmissionTimeout) {
  auto s = Sender(false, 38400);
  TraceDriver d(*s);
  for (int i = 0; i < 5; i++) d.Send();
  d.Lose({0});
  s->OnRetransmissionTimeout(false);
  EXPECT_EQ(s->GetCongestionWindow(), 26880);
  // The cutback is forgotten: the next loss of an old packet reduces again.
  d.Lose({1});
  EXPECT_EQ(s->GetCongestionWindow(), 18816);
  s->OnRetransmissionTimeout(true);
  EXPECT_EQ(s->GetCongestionWindow(), 2 * kMss);
  EXPECT_EQ(s->SlowStartThreshold(), 18816 / 2);
  EXPECT_TRUE(s->InSlowStart());
}

// Out of slow start in Reno mode, with `room` datagrams of the window unused before each
// acknowledgement: a window of W grows by one datagram after W / datagram acknowledgements
// while the sender is limited by it (three datagrams of room or less).
TEST(CubicSender, RenoGrowthOnlyWhenCongestionLimited) {
  struct Case {
    int room, acks;
    ByteCount grown;
  };
  for (const Case& c :
       {Case{0, 6, 0}, Case{0, 7, kMss}, Case{3, 7, kMss}, Case{4, 50, 0}, Case{0, 15, 2 * kMss}}) {
    SCOPED_TRACE(testing::Message() << "room " << c.room << " acks " << c.acks);
    auto s = Sender(true, 10 * kMss);
    TraceDriver d(*s);
    d.Send();
    d.Lose({0});
    ASSERT_EQ(s->GetCongestionWindow(), 7 * kMss);
    for (int i = 0; i < c.acks; i++) {
      while (d.BytesInFlight() + (c.room + 1) * kMss <= s->GetCongestionWindow()) d.Send();
      if (d.BytesInFlight() + c.room * kMss < s->GetCongestionWindow()) d.Send();
      d.Advance(milliseconds(10));
      d.Ack({d.Outstanding().front()});
    }
    EXPECT_EQ(s->GetCongestionWindow(), 7 * kMss + c.grown);
  }
}

TEST(CubicSender, WindowCapAndSlowStartGrowth) {
  auto s = Sender(false, 32 * kMss);
  TraceDriver d(*s);
  d.FillWindow();
  d.Advance(milliseconds(20));
  d.Ack({0, 1, 2, 3});
  EXPECT_EQ(s->GetCongestionWindow(), 36 * kMss);
  auto capped = Sender(false, 20000 * kMss);
  TraceDriver e(*capped);
  e.FillWindow();
  e.Advance(milliseconds(20));
  e.Ack({0, 1, 2});
  EXPECT_EQ(capped->GetCongestionWindow(), 20000 * kMss);
}

// After a loss at W, CUBIC grows concavely back to W at K = cbrt(W (1 - 0.7) / C) and beyond it
// convexly.
TEST(CubicSender, CubicCurveReturnsToTheLastMaximum) {
  auto s = Sender(false, 100000);
  TraceDriver d(*s);
  d.Send();
  d.Rtt().UpdateRTT(milliseconds(10), Duration::zero(), true);
  d.Lose({0});
  ASSERT_EQ(s->GetCongestionWindow(), 70000);
  TimePoint lossTime = d.Now();
  // K for 30000 bytes below the maximum: cbrt(2095105 x 30000) / 1024 s ~ 3.88 s.
  std::vector<std::pair<double, ByteCount>> seen;
  while (d.Now() < lossTime + seconds(6)) {
    d.Advance(milliseconds(10));
    while (d.BytesInFlight() < s->GetCongestionWindow()) d.Send();
    auto out = d.Outstanding();
    d.Ack(std::vector<PacketNumber>(out.begin(), out.begin() + std::min<size_t>(4, out.size())));
    seen.push_back(
        {std::chrono::duration<double>(d.Now() - lossTime).count(), s->GetCongestionWindow()});
  }
  for (const auto& [t, w] : seen) {
    if (t > 1 && t < 3.5) EXPECT_LT(w, 100000) << t;
    if (t > 3.5 && t < 4.2) EXPECT_NEAR(w, 100000, 3000) << t;
    if (t > 5.5) EXPECT_GT(w, 101500) << t;
  }
}

TEST(HybridSlowStart, OnlyTheEighthSampleDecidesAndNeverBelowSixteenPackets) {
  struct Case {
    Duration sample;
    ByteCount windowPackets;
    bool exits;
  };
  // Minimum RTT 100 ms: the threshold is 12.5 ms.
  for (const Case& c : {Case{milliseconds(120), 16, true}, Case{milliseconds(120), 15, false},
                        Case{milliseconds(112), 32, false}, Case{milliseconds(113), 32, true}}) {
    HybridSlowStart h;
    h.OnPacketSent(10);
    for (int i = 1; i <= 7; i++) {
      EXPECT_FALSE(h.ShouldExitSlowStart(c.sample, milliseconds(100), 100)) << i;
    }
    EXPECT_EQ(h.ShouldExitSlowStart(c.sample, milliseconds(100), c.windowPackets), c.exits);
    EXPECT_TRUE(h.IsEndOfRound(11));
    EXPECT_FALSE(h.IsEndOfRound(10));
  }
  // One low sample among the eight keeps slow start.
  HybridSlowStart h;
  for (int i = 1; i <= 8; i++) {
    Duration rtt = i == 4 ? milliseconds(101) : milliseconds(150);
    EXPECT_FALSE(h.ShouldExitSlowStart(rtt, milliseconds(100), 100));
  }
}

TEST(CubicSender, HybridSlowStartEndsSlowStartOnRisingRTT) {
  auto s = Sender(false, 32 * kMss);
  TraceDriver d(*s);
  d.FillWindow();
  d.Advance(milliseconds(100));
  for (PacketNumber pn = 0; pn < 32; pn++) d.Ack({pn});
  // The next round sees the RTT 50 % higher: its eighth sample ends slow start.
  d.FillWindow();
  d.Advance(milliseconds(150));
  PacketNumber pn = 32;
  for (; pn < 96 && s->InSlowStart(); pn++) d.Ack({pn});
  EXPECT_FALSE(s->InSlowStart());
  EXPECT_EQ(pn, 41);
  EXPECT_EQ(s->SlowStartThreshold(), s->GetCongestionWindow());
}

TEST(CubicSender, DatagramSizeChangesKeepTheMinimumWindow) {
  for (ByteCount next : {ByteCount{1400}, ByteCount{1000}}) {
    auto s = Sender(false, 38400);
    TraceDriver d(*s);
    d.Send();
    s->OnRetransmissionTimeout(true);
    ASSERT_EQ(s->GetCongestionWindow(), 2 * kMss);
    s->SetMaxDatagramSize(next);  // a decrease rescales too, it does not abort
    EXPECT_EQ(s->GetCongestionWindow(), 2 * next);
    EXPECT_EQ(s->MaxDatagramSize(), next);
    EXPECT_EQ(s->GetPacer().MaxDatagramSize(), next);
  }
}

TEST(CubicSender, PacingBeforeAndAfterTheFirstRTTSample) {
  auto s = Sender(false, 32 * kMss);
  TraceDriver d(*s);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);
  // Infinite bandwidth: any number of packets may leave at once.
  for (int i = 0; i < 10000; i++) {
    ASSERT_TRUE(s->HasPacingBudget(d.Now()));
    d.Send();
  }
  EXPECT_EQ(s->TimeUntilSend(d.BytesInFlight()), kZeroTime);
  d.Advance(milliseconds(100));
  d.Ack(d.Outstanding());
  // 38400 + slow-start growth per 100 ms, paced at 5/4 of that.
  ByteCount window = s->GetCongestionWindow();
  EXPECT_EQ(s->BandwidthEstimate(), static_cast<Bandwidth>(window) * 10 * 8);
  ByteCount burst = std::max<ByteCount>(window * 10 * 5 / 4 * 2 / 1000, 10 * 1252);
  EXPECT_EQ(s->GetPacer().MaxBurstSize(), burst);
  int sent = 0;
  while (s->HasPacingBudget(d.Now())) {
    d.Send();
    sent++;
  }
  EXPECT_LE(sent * kMss, burst + kMss);
  EXPECT_GT(s->TimeUntilSend(d.BytesInFlight()), d.Now());
}

TEST(CubicSender, BulkTransferOverABottleneck) {
  struct Case {
    bool reno;
    double loss;
    double minShare;
  };
  for (const Case& c : {Case{false, 0, 0.8}, Case{true, 0, 0.8}, Case{false, 0.01, 0.1}}) {
    SCOPED_TRACE(testing::Message() << c.reno << " " << c.loss);
    auto s = Sender(c.reno, 32 * kMss);
    LinkOptions o;
    o.loss = c.loss;
    LinkResult r = SimulateLink(*s, o);
    EXPECT_GT(static_cast<double>(r.goodput), c.minShare * static_cast<double>(o.rate));
    EXPECT_LE(r.goodput, o.rate);
  }
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::cubic_test
