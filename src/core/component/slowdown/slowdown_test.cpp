#include "core/component/slowdown/slowdown.h"

#include <gtest/gtest.h>

namespace torvane::slowdown::slowdown_test {
namespace {

TEST(BackoffTest, DelaysForAttempts) {
  struct Case {
    Backoff b;
    double attempt;
    Duration want;
  } cases[] = {
      {Backoff(), 0, milliseconds(100)},  // zero settings: defaults
      {Backoff(), 6, milliseconds(6400)},
      {Backoff(), 7, seconds(10)},                                 // 12.8 s clamped
      {Backoff(), 1000, seconds(10)},                              // beyond int64 nanoseconds
      {Backoff(2, false, seconds(2), seconds(1)), 0, seconds(1)},  // min not below max
      {Backoff(2, false, seconds(2), seconds(1)), 5, seconds(1)},
      {Backoff(3, false, milliseconds(10), seconds(1)), 2, milliseconds(90)},
      {Backoff(-1, false, milliseconds(10), seconds(1)), 3, milliseconds(80)},  // factor <= 0: 2
  };
  for (const Case& c : cases) EXPECT_EQ(c.b.ForAttempt(c.attempt), c.want) << c.attempt;
}

TEST(BackoffTest, SlowDownSequenceAndJitterBounds) {
  Backoff plain(2, false, milliseconds(10), seconds(1));
  std::vector<Duration> got;
  for (int i = 0; i < 9; i++) got.push_back(plain.Duration());
  std::vector<Duration> want = {milliseconds(10),  milliseconds(20),   milliseconds(40),
                                milliseconds(80),  milliseconds(160),  milliseconds(320),
                                milliseconds(640), milliseconds(1000), milliseconds(1000)};
  EXPECT_EQ(got, want);
  EXPECT_EQ(plain.Attempt(), 9u);
  Backoff copy = plain.Copy();
  EXPECT_EQ(copy.Attempt(), 0u);
  EXPECT_EQ(copy.Min, plain.Min);

  Backoff jitter(2, true, milliseconds(10), seconds(1));
  EXPECT_EQ(jitter.ForAttempt(0), milliseconds(10));  // exactly min, jitter or not
  for (int i = 0; i < 200; i++) {
    Duration d = jitter.ForAttempt(4);
    EXPECT_GE(d, milliseconds(10));
    EXPECT_LE(d, milliseconds(160));
  }
}

TEST(SlowDownTest, GateWaitsOnlyAfterElevenFailuresAndResetsOnSuccess) {
  SlowDown s = New();
  auto [ended, cancel] = WithCancel(Background());
  cancel();  // a call that would have to wait gives up at once with this context's error
  int runs = 0;
  auto fail = [&]() -> Result<int> {
    runs++;
    return Error::New("boom");
  };
  for (int i = 0; i < 11; i++) EXPECT_FALSE(Do<int>(s, ended, fail).ok());
  EXPECT_EQ(runs, 11);  // 11 failures in a row pass without any wait
  EXPECT_EQ(s.ErrTimes(), 11);
  auto r = Do<int>(s, ended, fail);
  EXPECT_TRUE(Is(r.error(), errors::Canceled));
  EXPECT_EQ(runs, 11);  // the 12th did not run

  // With a live context the 12th waits one back-off step (10 ms) and then runs.
  TimePoint start = Now();
  r = Do<int>(s, Background(), [&]() -> Result<int> {
    runs++;
    return 42;
  });
  EXPECT_GE(Now() - start, milliseconds(10));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(s.ErrTimes(), 0);
  EXPECT_EQ(s.backoff().Attempt(), 0u);  // success cleared both counters
  for (int i = 0; i < 11; i++) (void)Do<int>(s, ended, fail);
  EXPECT_EQ(runs, 23);
}

}  // namespace
}  // namespace torvane::slowdown::slowdown_test
