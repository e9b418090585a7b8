#include "core/common/runtime/timer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/signal.h"

namespace torvane::timer_test {
namespace {

constexpr auto kSlack = milliseconds(500);

TEST(TimerTest, FiresOnceAfterItsDelay) {
  auto start = Now();
  Signal fired;
  std::atomic<int> runs{0};
  Timer t = AfterFunc(milliseconds(30), [&] {
    runs++;
    fired.Fire();
  });
  ASSERT_TRUE(fired.WaitFor(seconds(5)));
  auto took = Now() - start;
  EXPECT_GE(took, milliseconds(30));
  EXPECT_LT(took, milliseconds(30) + kSlack);
  EXPECT_FALSE(t.Stop());  // already fired
  Signal().WaitFor(milliseconds(20));
  EXPECT_EQ(runs.load(), 1);
}

TEST(TimerTest, StopBeforeFiringAndReset) {
  std::atomic<int> runs{0};
  Signal fired;
  Timer t = AfterFunc(seconds(60), [&] {
    runs++;
    fired.Fire();
  });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(milliseconds(10)));  // it was not pending; re-armed now
  ASSERT_TRUE(fired.WaitFor(seconds(5)));
  EXPECT_EQ(runs.load(), 1);

  Timer never = AfterFunc(seconds(60), [&] { runs++; });
  EXPECT_TRUE(never.Reset(seconds(120)));  // was pending
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(Timer().Stop());
}

TEST(TimerTest, FiresInDueOrderWhateverTheArmingOrder) {
  std::mutex mu;
  std::vector<int> order;
  Signal last;
  std::vector<Timer> timers;
  Signal armed;
  bool stopped = false;
  // Each worker keeps its own timer heap, and timers of different heaps that are due together
  // may run in either order on a loaded machine: arm them all from one timer callback, so one
  // heap holds them and none of them runs before all are armed (the heap's loop is busy with
  // the callback), however long a loaded machine takes over the arming.
  AfterFunc(Duration::zero(), [&] {
    const int delays[] = {40, 10, 30, 20, 50};
    for (int d : delays) {
      timers.push_back(AfterFunc(milliseconds(d), [&, d] {
        bool done = false;
        {
          std::lock_guard<std::mutex> lock(mu);
          order.push_back(d);
          done = order.size() == 5;
        }
        // Fired with the lock released: the test returns once woken, and its mutex goes with it.
        if (done) last.Fire();
      }));
    }
    Timer removed = AfterFunc(milliseconds(25), [&] { order.push_back(-1); });
    stopped = removed.Stop();  // removal from the middle of the heap
    armed.Fire();
  });
  ASSERT_TRUE(armed.WaitFor(seconds(5)));
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(last.WaitFor(seconds(5)));
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30, 40, 50}));
}

TEST(TimerTest, CallbackExceptionDoesNotStopTheService) {
  // The report is written after the callback has thrown, and a later timer may fire first on
  // another worker: stderr goes to a file, read until the report shows.
  char path[] = "/tmp/timer_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fd, 2);
  AfterFunc(Duration::zero(), [] { throw std::runtime_error("bad callback"); });
  std::string got;
  for (int i = 0; i < 3000 && got.find("bad callback") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    std::ifstream in(path);
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  unlink(path);
  EXPECT_NE(got.find("timer callback: uncaught exception: bad callback"), std::string::npos) << got;
  // Timers armed after the throw still fire.
  Signal fired;
  AfterFunc(milliseconds(5), [&] { fired.Fire(); });
  EXPECT_TRUE(fired.WaitFor(seconds(30)));
}

TEST(TickerTest, ChannelTicksUntilStopped) {
  Ticker t = Ticker::WithChannel(milliseconds(10));
  TimePoint prev{};
  for (int i = 0; i < 3; ++i) {
    auto tick = t.C().RecvUntil(After(seconds(5)));
    ASSERT_TRUE(tick);
    EXPECT_GT(*tick, prev);
    prev = *tick;
  }
  t.Stop();
  t.C().TryRecv();  // a tick may have been queued just before Stop
  EXPECT_FALSE(t.C().RecvUntil(After(milliseconds(50))));
}

TEST(TickerTest, CallbackFormResetAndDestruction) {
  std::atomic<int> ticks{0};
  Signal three;
  {
    Ticker t = Ticker::Every(milliseconds(5), [&] {
      if (++ticks == 3) three.Fire();
    });
    ASSERT_TRUE(three.WaitFor(seconds(5)));
    t.Reset(seconds(60));
    int now = ticks.load();
    Signal().WaitFor(milliseconds(40));
    EXPECT_LE(ticks.load(), now + 1);
  }
  int after = ticks.load();
  Signal().WaitFor(milliseconds(20));
  EXPECT_EQ(ticks.load(), after);  // destroyed tickers stop
}

TEST(TimerTest, ConcurrentArmStopReset) {
  // Timers left armed may fire after the test has returned on a loaded machine: the count they
  // touch is shared with them, not on this frame.
  auto fired = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        Timer timer = AfterFunc(microseconds(i % 50), [fired] { (*fired)++; });
        if (i % 3 == 0) timer.Stop();
        if (i % 7 == 0) timer.Reset(microseconds(10));
      }
    });
  }
  for (auto& t : threads) t.join();
  Signal().WaitFor(milliseconds(50));
  EXPECT_GT(fired->load(), 0);
}

}  // namespace
}  // namespace torvane::timer_test
