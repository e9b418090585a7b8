#include "core/transport/quic/congestion/brutal.h"

#include <gtest/gtest.h>

#include "core/transport/quic/congestion/trace_driver.h"

namespace torvane::transport::quic::congestion::brutal_test {
namespace {

// An event at `at` with this many acknowledged and lost packets.
void Event(BrutalSender& s, TimePoint at, int acked, int lost) {
  std::vector<AckedPacketInfo> a(acked);
  std::vector<LostPacketInfo> l(lost);
  s.OnCongestionEventEx(0, at, a, l);
}

TEST(BrutalSender, WindowFromRateRTTAndAckRate) {
  BrutalSender s(1250000);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no statistics yet
  RTTStats rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no sample yet
  rtt.UpdateRTT(milliseconds(100), Duration::zero(), true);
  EXPECT_EQ(s.GetCongestionWindow(), 187500);
  EXPECT_TRUE(s.CanSend(187499));
  EXPECT_FALSE(s.CanSend(187500));
  const TimePoint t = TimePoint(seconds(1000));
  Event(s, t, 100, 100);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);  // not 0.5
  EXPECT_EQ(s.GetCongestionWindow(), 234375);
  EXPECT_FALSE(s.InRecovery());
  EXPECT_FALSE(s.InSlowStart());
}

TEST(BrutalSender, AckRateOverFiveSecondSlots) {
  struct Step {
    int64_t second;
    int acked, lost;
    double rate;
  };
  BrutalSender s(1250000);
  for (const Step& st : {
           Step{0, 30, 10, 1.0},  // 40 packets: too few to judge
           Step{0, 0, 10, 0.8},   // 30 of 50: 0.6, held at 0.8
           Step{1, 100, 0, 130.0 / 150},
           Step{5, 10, 0, 1.0},         // slot 0 reused five seconds on: its losses replaced
           Step{6, 60, 10, 70.0 / 80},  // slot 1 reused as well
           Step{12, 45, 4, 1.0},        // everything older than five seconds forgotten: 49 left
       }) {
    SCOPED_TRACE(st.second);
    Event(s, TimePoint(seconds(1000 + st.second)), st.acked, st.lost);
    EXPECT_DOUBLE_EQ(s.AckRate(), st.rate);
  }
}

TEST(BrutalSender, PacerBurstAndFloor) {
  BrutalSender s(1250000);
  const TimePoint t = TimePoint(seconds(1000));
  EXPECT_EQ(s.GetPacer().MaxBurstSize(), 12520);
  EXPECT_EQ(s.GetPacer().Budget(t), 12520);
  EXPECT_TRUE(s.HasPacingBudget(t));
  s.OnPacketSent(t, 0, 0, 20000, true);
  EXPECT_EQ(s.GetPacer().BudgetAtLastSent(), 0);
  EXPECT_FALSE(s.HasPacingBudget(t));
  EXPECT_GE(s.TimeUntilSend(0), t + milliseconds(1));
  // A lower acknowledged share raises the pacing rate at once.
  Event(s, t, 40, 60);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.GetPacer().Budget(t + milliseconds(8)), 12500);
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.MaxDatagramSize(), 1400);
  EXPECT_EQ(s.GetPacer().MaxDatagramSize(), 1400);
}

TEST(BrutalSender, HoldsItsRateUnderHeavyLoss) {
  for (double loss : {0.0, 0.05, 0.1}) {
    SCOPED_TRACE(loss);
    BrutalSender s(20000000 / 8);
    LinkOptions o;
    o.loss = loss;
    o.duration = seconds(10);
    LinkResult r = SimulateLink(s, o);
    EXPECT_GT(static_cast<double>(r.goodput), 0.85 * static_cast<double>(o.rate));
  }
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::brutal_test
