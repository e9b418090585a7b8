/*
 * Exercises Once, WaitGroup and Semaphore from plain threads, with short pauses where one thread
 * must already be waiting before another acts. Atomics carry what the threads saw to the checks.
 * An Error is true when it holds a failure, so EXPECT_FALSE around Acquire expects the units to be
 * granted.
 */
#include "core/common/runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/runtime/signal.h"

namespace torvane::sync_test {
namespace {

// Nobody can fire the temporary signal, so the wait lasts until its deadline.
void Pause(Duration d = milliseconds(30)) { Signal().WaitFor(d); }

TEST(OnceTest, ConcurrentCallersRunFnOnceAndWaitForIt) {
  for (int round = 0; round < 20; ++round) {
    Once once;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> saw_unfinished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        once.Do([&] {
          runs++;
          Pause(milliseconds(2));
          finished = true;
        });
        if (!finished) saw_unfinished++;  // Do returned before the work was done
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_unfinished.load(), 0);
    EXPECT_TRUE(once.Done());
  }
}

TEST(OnceTest, ResetRearmsAndThrowCountsAsDone) {
  Once once;
  int runs = 0;
  once.Do([&] { runs++; });
  once.Do([&] { runs++; });
  EXPECT_EQ(runs, 1);
  once.Reset();
  EXPECT_FALSE(once.Done());
  once.Do([&] { runs++; });
  EXPECT_EQ(runs, 2);

  Once throwing;
  // Do marks the Once done from a destructor, which also runs while the exception unwinds.
  EXPECT_THROW(throwing.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(throwing.Done());
  throwing.Do([&] { runs++; });
  EXPECT_EQ(runs, 2);
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitUntil(After(milliseconds(1))));  // zero already
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      Pause(milliseconds(5));
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : threads) t.join();

  wg.Add();
  EXPECT_FALSE(wg.WaitUntil(After(milliseconds(20))));
  wg.Done();
  EXPECT_TRUE(wg.WaitUntil(After(milliseconds(20))));
}

TEST(SemaphoreTest, LimitsHoldersAndServesInOrder) {
  Semaphore sem(3);
  EXPECT_TRUE(sem.TryAcquire(2));
  EXPECT_FALSE(sem.TryAcquire(2));
  // A waiting large request blocks later small ones, which would otherwise fit.
  std::atomic<bool> big{false};
  std::thread big_waiter([&] {
    EXPECT_FALSE(sem.Acquire(Background(), 3));
    big = true;
  });
  // Gives big_waiter time to queue. After that one unit is free (3 - 2), yet TryAcquire(1) fails
  // because it refuses whenever someone is waiting.
  Pause();
  EXPECT_FALSE(sem.TryAcquire(1));
  EXPECT_FALSE(big.load());
  sem.Release(2);
  big_waiter.join();
  EXPECT_TRUE(big.load());
  sem.Release(3);
  EXPECT_TRUE(sem.TryAcquire(3));
  sem.Release(3);
}

TEST(SemaphoreTest, ContextEndsTheWaitAndFreesTheQueue) {
  Semaphore sem(2);
  ASSERT_FALSE(sem.Acquire(Background(), 2));
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(30));
  Error err = sem.Acquire(ctx, 2);
  EXPECT_TRUE(Is(err, errors::DeadlineExceeded));
  // The timed-out waiter left the queue: the next one gets through after a release.
  std::thread releaser([&] {
    Pause(milliseconds(10));
    sem.Release(1);
  });
  EXPECT_FALSE(sem.Acquire(Background(), 1));
  releaser.join();

  auto [too_big, cancel_big] = WithCancel(Background());
  cancel_big();
  // 5 exceeds the size of 2, so this request never joins the queue and only waits for its context,
  // which has already ended.
  EXPECT_TRUE(Is(sem.Acquire(too_big, 5), errors::Canceled));
  cancel();
}

TEST(SemaphoreTest, StressNeverExceedsSize) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Timeouts of 0 to 39 microseconds make grants race with expiry, so both outcomes of
        // Acquire get exercised.
        auto [ctx, cancel] = WithTimeout(Background(), microseconds((t * 7 + i) % 40));
        int64_t n = 1 + (i % 2);
        // A failed Acquire holds nothing, so there is nothing to release.
        if (sem.Acquire(ctx, n)) continue;
        int now = inside += static_cast<int>(n);
        int p = peak.load();
        // A failed exchange reloads p, so the loop ends once peak is at least now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Subtracted before the release: the other way round, a new holder could be counted on top
        // of units already given back and push peak above 3.
        inside -= static_cast<int>(n);
        sem.Release(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_TRUE(sem.TryAcquire(3));  // nothing leaked
}

}  // namespace
}  // namespace torvane::sync_test
