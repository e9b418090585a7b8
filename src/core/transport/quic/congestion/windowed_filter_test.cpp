#include "core/transport/quic/congestion/windowed_filter.h"

#include <gtest/gtest.h>

namespace torvane::transport::quic::congestion::windowed_filter_test {
namespace {

struct Step {
  int64_t sample, time;
  int64_t best, second, third;
};

TEST(WindowedFilter, MaxOverTenRounds) {
  WindowedFilter<int64_t, int64_t> f(10, FilterEmptyWhen::kBestTimeIsZero);
  for (const Step& s : {
           Step{100, 1, 100, 100, 100},
           Step{50, 2, 100, 100, 100},  // within a quarter window of the best: not kept
           Step{25, 4, 100, 25, 25},    // past a quarter: second and third move down
           Step{30, 5, 100, 30, 30},
           Step{20, 8, 100, 30, 30},   // within half the window of the third
           Step{20, 11, 100, 30, 20},  // past half the window for the third
           Step{10, 12, 30, 20, 10},   // the best aged out: the others move up
           Step{40, 13, 40, 40, 40},   // a larger sample resets all three
           Step{40, 20, 40, 40, 40},
       }) {
    SCOPED_TRACE(s.time);
    f.Update(s.sample, s.time);
    EXPECT_EQ(f.GetBest(), s.best);
    EXPECT_EQ(f.GetSecondBest(), s.second);
    EXPECT_EQ(f.GetThirdBest(), s.third);
  }
  // An equal sample refreshes the best's time.
  EXPECT_EQ(f.BestEntry().time, 20);
  // Older than the window even for the third: reset.
  f.Update(1, 40);
  EXPECT_EQ(f.GetBest(), 1);
}

TEST(WindowedFilter, EmptinessAndUnsignedTime) {
  // Empty by its zero best sample: a first sample at time 0 is kept even though its time is 0.
  WindowedFilter<uint64_t, uint64_t> f(10, FilterEmptyWhen::kBestSampleIsZero);
  f.Update(7, 0);
  f.Update(5, 0);
  EXPECT_EQ(f.GetBest(), 7u);
  EXPECT_EQ(f.GetThirdBest(), 7u);
  // A time before the third's wraps to a huge distance: reset.
  f.Update(5, 3);
  f.Update(4, 1);
  EXPECT_EQ(f.GetBest(), 4u);
  f.Clear();
  EXPECT_EQ(f.GetBest(), 0u);
  // Empty by a zero time: a filter at time 0 takes any sample.
  WindowedFilter<int64_t, int64_t> g(10, FilterEmptyWhen::kBestTimeIsZero);
  g.Update(9, 0);
  g.Update(3, 0);
  EXPECT_EQ(g.GetBest(), 3);
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::windowed_filter_test
