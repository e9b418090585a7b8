/*
 * Checks when a guarded function runs again and when callers share an outcome. Counters and
 * distinct return values show whose run produced a result. In the threaded tests one signal
 * reports that the function is running and another holds it there, so the main thread can act in
 * the middle of a run.
 */
#include "core/common/containers/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvane::singledo::singledo_test {
namespace {

const Error kFailed = Error::Sentinel("failed");

TEST(SingleTest, OutcomeIsReusedWithinTheWindow) {
  Single<int> s(hours(1));
  int runs = 0;
  // The value is the run's number, so a reused outcome shows as a repeated 1.
  auto fn = [&]() -> torvane::Result<int> { return ++runs; };
  auto [v1, e1, shared1] = s.Do(fn);
  auto [v2, e2, shared2] = s.Do(fn);
  EXPECT_EQ(v1, 1);
  EXPECT_FALSE(shared1);
  EXPECT_EQ(v2, 1);
  EXPECT_TRUE(shared2);
  EXPECT_EQ(runs, 1);
  s.Reset();
  EXPECT_EQ(std::get<0>(s.Do(fn)), 2);

  Single<int> errs(hours(1));
  int tries = 0;
  auto fail = [&]() -> torvane::Result<int> { return ++tries, kFailed; };
  errs.Do(fail);
  auto [v, err, shared] = errs.Do(fail);
  EXPECT_TRUE(Is(err, kFailed));
  EXPECT_TRUE(shared);
  EXPECT_EQ(tries, 1);  // an error within the window is handed out again

  // With a zero window no outcome is young enough to reuse, so both calls run.
  Single<int> none(Duration::zero());
  int n = 0;
  none.Do([&]() -> torvane::Result<int> { return ++n; });
  none.Do([&]() -> torvane::Result<int> { return ++n; });
  EXPECT_EQ(n, 2);
}

TEST(SingleConcurrentTest, CallersDuringARunShareIt) {
  Single<int> s(hours(1));
  Signal started, release;
  std::tuple<int, Error, bool> runner, waiter;
  std::thread t([&] {
    runner = s.Do([&]() -> torvane::Result<int> {
      started.Fire();
      release.Wait();
      return 3;
    });
  });
  // From here the run is registered, so the second caller cannot become the runner.
  started.Wait();
  std::thread w([&] { waiter = s.Do([]() -> torvane::Result<int> { return 99; }); });
  // Whether the second caller joins the run or arrives just after it, it gets the run's outcome.
  release.Fire();
  t.join();
  w.join();
  EXPECT_EQ(std::get<0>(runner), 3);
  EXPECT_FALSE(std::get<2>(runner));
  EXPECT_TRUE(std::get<2>(waiter));
  EXPECT_EQ(std::get<0>(waiter), 3);
}

TEST(SingleConcurrentTest, ResetDuringARunDropsItsOutcome) {
  Single<int> s(hours(1));
  Signal started, release;
  int first = 0;
  std::thread t([&] {
    first = std::get<0>(s.Do([&]() -> torvane::Result<int> {
      started.Fire();
      release.Wait();
      return 1;
    }));
  });
  started.Wait();
  // This detaches the blocked run, so the next Do starts its own instead of waiting for it, which
  // would hang because release has not fired.
  s.Reset();
  EXPECT_EQ(std::get<0>(s.Do([]() -> torvane::Result<int> { return 2; })), 2);
  release.Fire();
  t.join();
  // The detached run still hands its own value to the caller that started it.
  EXPECT_EQ(first, 1);
  // The outcome stored is the second run's, not the first's.
  EXPECT_EQ(std::get<0>(s.Do([]() -> torvane::Result<int> { return 3; })), 2);
}

TEST(SingleConcurrentTest, AnExceptionReleasesEveryCallerAndIsNotKept) {
  Single<int> s(hours(1));
  Signal started, release;
  std::tuple<int, Error, bool> runner, waiter;
  std::thread t([&] {
    runner = s.Do([&]() -> torvane::Result<int> {
      started.Fire();
      release.Wait();
      throw std::runtime_error("broken");
    });
  });
  started.Wait();
  // The flag is set before Do is called, so it shows only that the thread has started, not that it
  // joined the run.
  std::atomic<bool> waiting{false};
  std::thread w([&] {
    waiting = true;
    waiter = s.Do([]() -> torvane::Result<int> { return 5; });
  });
  while (!waiting) std::this_thread::yield();
  release.Fire();
  t.join();
  w.join();
  // Only the start is compared, since the stack after the blank line varies.
  EXPECT_EQ(std::get<1>(runner).Text().rfind("broken\n\n", 0), 0u);
  // The waiter either joined the failed run or came after it and ran its own function.
  if (std::get<1>(waiter)) {
    EXPECT_TRUE(std::get<1>(waiter).SameAs(std::get<1>(runner)));
  } else {
    EXPECT_EQ(std::get<0>(waiter), 5);
  }
  auto [v, err, shared] = s.Do([]() -> torvane::Result<int> { return 6; });
  EXPECT_FALSE(err);
  // If the waiter shared the failure, nothing was stored and this call runs, giving 6. If it ran
  // its own function, its 5 is still within the window.
  EXPECT_EQ(v, std::get<1>(waiter) ? 6 : 5);
}

}  // namespace
}  // namespace torvane::singledo::singledo_test
