#include "core/transport/quic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include "core/transport/quic/congestion/trace_driver.h"

namespace torvane::transport::quic::congestion::bbr_sender_test {
namespace {

constexpr ByteCount kMss = 1200;

std::unique_ptr<BBRSender> Sender(ByteCount window = 32 * 1280) {
  return NewBBRSender(kMss, window, 12800000);
}

TEST(BBRSender, BeforeTheFirstRTTSampleNothingLimitsTheTarget) {
  auto s = Sender();
  TraceDriver d(*s);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(s->GetTargetCongestionWindow(1.0), kMaxByteCount);
  EXPECT_EQ(s->GetCongestionWindow(), 40960);
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_EQ(s->CongestionWindowGain(), 1.0);
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(s->HasPacingBudget(d.Now()));
  d.FillWindow();
  EXPECT_EQ(s->TimeUntilSend(d.BytesInFlight()), kZeroTime);
  EXPECT_EQ(s->MinCongestionWindow(), 4 * kMss);
}

TEST(BBRSender, RecoveryNeedsAnAcknowledgementWithLosses) {
  auto s = Sender();
  TraceDriver d(*s);
  d.FillWindow();
  d.Advance(milliseconds(50));
  d.Lose({0, 1});
  EXPECT_FALSE(s->InRecovery());
  d.Ack({2, 3}, {4});
  EXPECT_TRUE(s->InRecovery());
  EXPECT_GE(s->RecoveryWindow(), s->MinCongestionWindow());
  // Acknowledgements of packets sent before the loss keep it.
  d.Ack({5, 6});
  EXPECT_TRUE(s->InRecovery());
  // A loss-free acknowledgement of a packet sent after the last loss ends it.
  PacketNumber later = d.Send();
  d.Advance(milliseconds(50));
  d.Ack({7, later});
  EXPECT_FALSE(s->InRecovery());
}

TEST(BBRSender, StaleMinRttIsReplacedAndProbeRttReturnsToStartupWithHighGain) {
  auto s = Sender();
  TraceDriver d(*s);
  for (int i = 0; i < 100; i++) d.Send();
  d.Advance(milliseconds(50));
  d.Ack({99});  // one round start; the rest are acknowledged without starting rounds
  EXPECT_EQ(s->MinRtt(), milliseconds(50));
  d.Advance(milliseconds(30));
  d.Ack({0});  // 80 ms: larger, kept out
  EXPECT_EQ(s->MinRtt(), milliseconds(50));
  d.Advance(seconds(11));
  s->CanSend(0);
  Duration sample = d.Now() - d.SentTime(1);
  d.Ack({1});  // older than 10 s: replaced by the larger sample, and ProbeRTT begins
  EXPECT_EQ(s->MinRtt(), sample);
  EXPECT_EQ(s->Mode(), BBRMode::kProbeRTT);
  EXPECT_EQ(s->GetCongestionWindow(), s->MinCongestionWindow());
  EXPECT_FALSE(s->IsAtFullBandwidth());
  // 200 ms and a round later it leaves for Startup, now with the high window gain.
  PacketNumber pn = d.Send();
  d.Advance(milliseconds(100));
  d.Ack({pn});
  EXPECT_EQ(s->Mode(), BBRMode::kProbeRTT);
  pn = d.Send();
  d.Advance(milliseconds(150));
  d.Ack({pn});
  EXPECT_EQ(s->Mode(), BBRMode::kStartup);
  EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), 2.77);
}

TEST(BBRSender, WindowBoundsAndDatagramSizeChanges) {
  auto big = Sender(20000 * kMss);
  TraceDriver d(*big);
  d.FillWindow(100);
  d.Advance(milliseconds(10));
  d.Ack({0});
  EXPECT_EQ(big->GetCongestionWindow(), 10000 * kMss);

  struct Case {
    ByteCount window, next, after;
  };
  for (const Case& c : {Case{4 * kMss, 1400, 4 * 1400}, Case{4 * kMss, 1000, 4 * 1000},
                        Case{10 * kMss, 1000, 10 * kMss}}) {
    auto s = Sender(c.window);
    s->SetMaxDatagramSize(c.next);  // a decrease rescales, it does not abort
    EXPECT_EQ(s->GetCongestionWindow(), c.after);
    EXPECT_EQ(s->MaxDatagramSize(), c.next);
    EXPECT_EQ(s->GetPacer().MaxDatagramSize(), c.next);
    EXPECT_EQ(s->MinCongestionWindow(), 4 * c.next);
  }
}

TEST(BBRSender, FullBandwidthAfterThreeRoundsWithoutGrowth) {
  auto s = Sender();
  TraceDriver d(*s);
  // Each round acknowledges one packet while the window hardly grows: the window per RTT
  // gains under 25 %.
  for (int round = 0; round < 6 && !s->IsAtFullBandwidth(); round++) {
    PacketNumber pn = d.Send();
    d.Advance(milliseconds(50));
    d.Ack({pn});
  }
  EXPECT_TRUE(s->IsAtFullBandwidth());
  EXPECT_NE(s->Mode(), BBRMode::kStartup);
}

TEST(BBRSender, BulkTransferOverABottleneck) {
  for (double loss : {0.0, 0.02}) {
    SCOPED_TRACE(loss);
    auto s = Sender();
    LinkOptions o;
    o.loss = loss;
    o.duration = seconds(5);
    LinkResult r = SimulateLink(*s, o);
    EXPECT_GT(static_cast<double>(r.goodput), 0.5 * static_cast<double>(o.rate));
    EXPECT_LE(r.goodput, o.rate);
    EXPECT_LT(s->Sampler().TrackedPackets(), 20000u);
  }
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::bbr_sender_test
