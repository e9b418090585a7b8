#include "core/transport/quic/congestion/v2/bbr_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "core/transport/quic/congestion/trace_driver.h"

namespace torvane::transport::quic::congestion::v2::bbr_sender_test {
namespace {

constexpr ByteCount kMss = 1200;

std::unique_ptr<BBRSender> Sender(std::string_view profile = "", ByteCount window = 32 * kMss) {
  return NewBBRSender(kMss, window, 20000 * kMss, profile);
}

// A bottleneck of one packet per millisecond (9.6 Mbit/s) with a 50 ms path behind it: the
// sender sends what its window and pacer allow, packets queue for the link, and each is
// acknowledged 50 ms after it crosses.
class Pipe {
 public:
  explicit Pipe(BBRSender& s) : s_(s), d_(s) {}
  TraceDriver& Driver() { return d_; }
  // One millisecond; `loseOne` also drops the next queued packet (or the last one on the path),
  // declared lost in this event.
  void Step(bool loseOne = false) {
    d_.Advance(milliseconds(1));
    for (int i = 0; i < 20 && s_.CanSend(d_.BytesInFlight()) && s_.HasPacingBudget(d_.Now()); i++) {
      queue_.push_back(d_.Send());
    }
    if (!queue_.empty()) {
      due_.push_back({queue_.front(), d_.Now() + milliseconds(50)});
      queue_.pop_front();
    }
    std::vector<PacketNumber> acked, lost;
    while (!due_.empty() && due_.front().second <= d_.Now()) {
      acked.push_back(due_.front().first);
      due_.pop_front();
    }
    if (loseOne && !acked.empty() && !queue_.empty()) {
      lost.push_back(queue_.front());
      queue_.pop_front();
    } else if (loseOne && !acked.empty() && !due_.empty()) {
      lost.push_back(due_.back().first);
      due_.pop_back();
    }
    if (!acked.empty() || !lost.empty()) d_.Ack(acked, lost);
  }
  void Run(Duration d) {
    for (auto end = d_.Now() + d; d_.Now() < end;) Step();
  }
  void RunToRound(RoundTripCount round) {
    while (s_.RoundCount() < round) Step();
  }

 private:
  BBRSender& s_;
  TraceDriver d_;
  std::deque<PacketNumber> queue_;
  std::deque<std::pair<PacketNumber, TimePoint>> due_;
};

TEST(BBR2Sender, Profiles) {
  struct Case {
    std::string_view name;
    double highGain, highCwndGain, cwndGainConstant;
    int64_t startupRtts;
    bool drainToTarget, overshooting, aggregation, avoidance;
    uint8_t multiplier;
  };
  for (const Case& c : {
           Case{"", 2.885, 2.0, 2.0, 3, false, false, false, false, 2},
           Case{"standard", 2.885, 2.0, 2.0, 3, false, false, false, false, 2},
           Case{"Aggressive", 2.885, 2.0, 2.0, 3, false, false, false, false, 2},
           Case{"CONSERVATIVE", 2.885, 2.0, 2.0, 3, false, false, false, false, 2},
           Case{"aggressive", 3.0, 2.25, 2.5, 4, false, false, true, false, 2},
           Case{"conservative", 2.25, 1.75, 1.75, 2, true, true, false, true, 1},
       }) {
    SCOPED_TRACE(c.name);
    auto s = Sender(c.name);
    EXPECT_EQ(s->GetProfile(), c.name);
    EXPECT_DOUBLE_EQ(s->HighGain(), c.highGain);
    EXPECT_DOUBLE_EQ(s->DrainGain(), 1.0 / c.highGain);
    EXPECT_DOUBLE_EQ(s->HighCwndGain(), c.highCwndGain);
    EXPECT_DOUBLE_EQ(s->CongestionWindowGainConstant(), c.cwndGainConstant);
    EXPECT_EQ(s->NumStartupRtts(), c.startupRtts);
    EXPECT_EQ(s->DrainToTarget(), c.drainToTarget);
    EXPECT_EQ(s->DetectOvershooting(), c.overshooting);
    EXPECT_EQ(s->EnableAckAggregationDuringStartup(), c.aggregation);
    EXPECT_EQ(s->ExpireAckAggregationInStartup(), c.aggregation);
    EXPECT_EQ(s->Sampler().IsOverestimateAvoidanceEnabled(), c.avoidance);
    EXPECT_EQ(s->BytesLostMultiplier(), c.multiplier);
    // Startup paces at the high gain and grows the window at the high window gain.
    EXPECT_EQ(s->Mode(), BBRMode::kStartup);
    EXPECT_DOUBLE_EQ(s->PacingGain(), c.highGain);
    EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), c.highCwndGain);
  }
}

TEST(BBR2Sender, PacingBeforeTheFirstRTTSample) {
  auto s = Sender();
  EXPECT_EQ(s->GetMinRtt(), milliseconds(100));
  // 2.885 x 38400 bytes per 100 ms.
  EXPECT_NEAR(static_cast<double>(s->PacingRate()), 2.885 * 38400 * 10 * 8, 1);
  EXPECT_EQ(s->BandwidthForPacer(), static_cast<uint64_t>(s->PacingRate() / 8));
  EXPECT_EQ(s->GetPacer().BudgetAtLastSent(), 12800);
  EXPECT_EQ(s->GetPacer().MaxDatagramSize(), 1280);
  // A tiny initial window is still paced at 64 KiB per second or more.
  auto tiny = Sender("", 1200);
  EXPECT_EQ(tiny->BandwidthForPacer(), 65536u);
}

TEST(BBR2Sender, StartupEndsWithoutGrowthOrOnHeavyLossAndOnlyThenRecovers) {
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy);
    auto s = Sender();
    Pipe pipe(*s);
    // By the third round the bandwidth has stopped growing.
    pipe.RunToRound(3);
    ASSERT_EQ(s->Mode(), BBRMode::kStartup);
    // A round with eight loss events: in Startup they do not start recovery, and at the next
    // round start they end it although only two rounds went without growth.
    int losses = 0;
    for (int i = 0; s->RoundCount() == 3; i++) {
      bool lose = lossy && i % 4 == 0 && losses < 8;
      losses += lose;
      pipe.Step(lose);
      EXPECT_FALSE(s->InRecovery());
    }
    EXPECT_EQ(s->IsAtFullBandwidth(), lossy);
    if (!lossy) {
      // Three rounds without growth end it.
      while (!s->IsAtFullBandwidth() && s->RoundCount() < 10) pipe.Step();
      EXPECT_TRUE(s->IsAtFullBandwidth());
      EXPECT_GE(s->RoundCount(), 6u);
      continue;
    }
    EXPECT_EQ(losses, 8);
    EXPECT_NE(s->Mode(), BBRMode::kStartup);
    // After full bandwidth a loss starts recovery.
    for (int i = 0; i < 200 && !s->InRecovery(); i++) pipe.Step(i % 10 == 0);
    EXPECT_TRUE(s->InRecovery());
  }
  auto s = Sender();
  Pipe pipe(*s);
  pipe.Run(seconds(2));
  EXPECT_EQ(s->Mode(), BBRMode::kProbeBW);
  EXPECT_NEAR(static_cast<double>(s->BandwidthEstimate()), 9.6e6, 0.5e6);
}

TEST(BBR2Sender, ProbeBWNeverStartsInTheDrainingPhase) {
  std::set<int> seen;
  for (int i = 0; i < 2000; i++) seen.insert(RandomProbeBWStartPhase());
  EXPECT_EQ(seen, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(BBR2Sender, ProbeRttHoldsTwoHundredMillisecondsAtLowInflight) {
  auto s = Sender();
  Pipe pipe(*s);
  // Equal RTT samples never refresh the minimum: it expires after 10 s.
  while (s->Mode() != BBRMode::kProbeRTT && pipe.Driver().Now() < TimePoint(seconds(1012))) {
    pipe.Step();
  }
  ASSERT_EQ(s->Mode(), BBRMode::kProbeRTT);
  EXPECT_DOUBLE_EQ(s->PacingGain(), 1.0);
  EXPECT_EQ(s->GetCongestionWindow(), s->MinCongestionWindow());
  TimePoint low{};
  while (s->Mode() == BBRMode::kProbeRTT) {
    pipe.Step();
    if (low == TimePoint{} && s->BytesInFlight() < s->MinCongestionWindow() + 1452) {
      low = pipe.Driver().Now();
    }
    ASSERT_LT(pipe.Driver().Now(), TimePoint(seconds(1013)));
  }
  ASSERT_NE(low, TimePoint{});
  EXPECT_GE(pipe.Driver().Now() - low, milliseconds(200));
  EXPECT_EQ(s->Mode(), BBRMode::kProbeBW);
}

TEST(BBR2Sender, DatagramSizeChangesRescaleTheWindows) {
  struct Case {
    ByteCount from, to, window, after;
  };
  for (const Case& c : {
           Case{1200, 1400, 38400, 44800},  // at the initial window: the new initial window
           Case{1400, 1200, 44800, 38400},  // a decrease rescales as well, it does not abort
           Case{1200, 1000, 4800, 4000},    // at the minimum: the new minimum
           Case{1200, 1200, 38400, 38400},
       }) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    auto s = NewBBRSender(c.from, c.window, 20000 * c.from, "");
    s->SetMaxDatagramSize(c.to);
    EXPECT_EQ(s->GetCongestionWindow(), c.after);
    EXPECT_EQ(s->MinCongestionWindow(), 4 * c.to);
    EXPECT_EQ(s->MaxCongestionWindow(), 20000 * c.to);
    EXPECT_EQ(s->GetPacer().MaxDatagramSize(), c.to);
  }
}

TEST(BBR2Sender, ConservativeOvershootCheckRunsOnce) {
  auto s = Sender("conservative");
  Pipe pipe(*s);
  pipe.Run(milliseconds(60));
  ASSERT_TRUE(s->DetectOvershooting());
  for (int i = 0; i < 200 && s->DetectOvershooting(); i++) pipe.Step(i % 3 == 0);
  EXPECT_FALSE(s->DetectOvershooting());
  // Never below the initial window per minimum RTT (38400 bytes per 50 ms).
  EXPECT_GE(s->PacingRate(), 38400u * 20 * 8);
}

TEST(BBR2Sender, StateStaysAboutOneWindowLong) {
  auto s = Sender();
  LinkOptions o;
  o.loss = 0.02;
  o.duration = seconds(5);
  LinkResult r = SimulateLink(*s, o);
  EXPECT_GT(static_cast<double>(r.goodput), 0.8 * static_cast<double>(o.rate));
  EXPECT_LT(s->Sampler().TrackedSlots(), 2000u);
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::v2::bbr_sender_test
