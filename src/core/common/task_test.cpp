#include "core/common/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/common/signal.h"

namespace torvane {
namespace {

TEST(TaskTest, RunsNamedOnSmallStack) {
  Signal done;
  std::string name;
  size_t stack = 0;
  Go("relay 10.0.0.1:443 long name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    done.Fire();
  });
  ASSERT_TRUE(done.WaitFor(seconds(5)));
  EXPECT_EQ(name, "relay 10.0.0.1:");  // the kernel keeps 15 characters
  EXPECT_GE(stack, TaskStackSize());
  // glibc may hand a new thread a cached stack of an exited thread up to four times the size
  // asked for (seen here: an 8 MiB stack of an earlier std::thread for a 2 MiB request), so
  // "small" means at most that, not the default 8 MiB of an unsized thread in a release build.
  EXPECT_LE(stack, TaskStackSize() * 4);
}

TEST(TaskTest, ReusesIdleThreads) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  Go("warm", [] {});
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  size_t before = GetTaskStats().spawned;
  for (int i = 0; i < 50; ++i) {
    Go("seq", [] {});
    ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  }
  EXPECT_LE(GetTaskStats().spawned - before, 1u);
}

TEST(TaskTest, ReusedThreadTakesEachTasksName) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  size_t before = GetTaskStats().spawned;
  const char* names[] = {"first", "second", "second", "first"};
  for (const char* want : names) {
    Signal done;
    std::string got;
    Go(want, [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      got = buf;
      done.Fire();
    });
    ASSERT_TRUE(done.WaitFor(seconds(5)));
    EXPECT_EQ(got, want);
    ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  }
  EXPECT_LE(GetTaskStats().spawned - before, 1u);
}

TEST(TaskTest, BlockingTasksNeverWaitForAFreeThread) {
  // Every task blocks until the last one has started: a pool with a cap would hang here.
  constexpr int kTasks = 100;
  Signal all_started;
  std::atomic<int> started{0};
  for (int i = 0; i < kTasks; ++i) {
    Go("blocker", [&] {
      if (++started == kTasks) all_started.Fire();
      all_started.Wait();
    });
  }
  EXPECT_TRUE(all_started.WaitFor(seconds(10)));
  EXPECT_TRUE(WaitTasksIdle(After(seconds(10))));
}

TEST(TaskTest, EscapingExceptionIsCaughtAndThreadSurvives) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  testing::internal::CaptureStderr();
  Go("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task thrower: uncaught exception: boom"), std::string::npos) << err;

  size_t before = GetTaskStats().spawned;
  Signal ran;
  Go("after", [&] { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(seconds(5)));
  EXPECT_EQ(GetTaskStats().spawned, before);  // the same thread served it
}

TEST(TaskTest, ConcurrentSpawnFromTasks) {
  constexpr int kOuter = 8, kInner = 50;
  std::atomic<int> ran{0};
  for (int i = 0; i < kOuter; ++i) {
    Go("spawner", [&] {
      for (int j = 0; j < kInner; ++j) Go("leaf", [&] { ran++; });
    });
  }
  ASSERT_TRUE(WaitTasksIdle(After(seconds(10))));
  EXPECT_EQ(ran.load(), kOuter * kInner);
  TaskStats s = GetTaskStats();
  EXPECT_EQ(s.running, 0u);
  EXPECT_LE(s.idle, s.threads);
}

}  // namespace
}  // namespace torvane
