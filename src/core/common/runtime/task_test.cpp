/*
 * Checks what a task sees of itself (its name and stack), how finished stacks serve later tasks,
 * and how the runtime copes with blocking, throwing and nested tasks. The counters in GetTaskStats
 * are shared by the tests, so those that count spawned stacks first drain with WaitTasksIdle and
 * then compare differences. Task lambdas write to locals of the test by reference, so a test waits
 * for a Signal or for idleness before it reads them.
 */
#include "core/common/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/signal.h"

namespace torvane::task_test {
namespace {

TEST(TaskTest, RunsNamedOnSmallStack) {
  Signal done;
  std::string name;
  const void* lo = nullptr;
  size_t stack = 0;
  bool local_on_it = false;
  StartTask("relay 10.0.0.1:443 long name", [&] {
    name = std::string(CurrentTaskName());
    // A local of the lambda: its address tells which stack the lambda really runs on.
    char here = 0;
    if (runtime::CurrentStack(&lo, &stack)) {
      auto* p = reinterpret_cast<const char*>(&here);
      auto* base = static_cast<const char*>(lo);
      local_on_it = p >= base && p < base + stack;
    }
    // Fired last, so that name, stack and local_on_it are written before the test thread reads
    // them.
    done.Fire();
  });
  ASSERT_TRUE(done.WaitFor(seconds(5)));
  EXPECT_EQ(name, "relay 10.0.0.1:443 long name");  // names live on the fiber, not the kernel
  EXPECT_EQ(stack, TaskStackSize());
  EXPECT_TRUE(local_on_it);
  EXPECT_EQ(CurrentTaskName(), "");  // not a task
}

TEST(TaskTest, ReusesStacks) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5)))) << GetTaskStats().running;
  // Leaves a used stack behind before the baseline is taken.
  StartTask("warm", [] {});
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  size_t before = GetTaskStats().spawned;
  for (int i = 0; i < 50; ++i) {
    StartTask("seq", [] {});
    ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  }
  // Without reuse the 50 tasks, run one after another, would add about 50.
  EXPECT_LE(GetTaskStats().spawned - before, 1u);
}

TEST(TaskTest, ReusedStackTakesEachTasksName) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  size_t before = GetTaskStats().spawned;
  // Covers a name that changes, one that repeats and one that comes back.
  const char* names[] = {"first", "second", "second", "first"};
  for (const char* want : names) {
    Signal done;
    std::string got;
    StartTask(want, [&] {
      got = std::string(CurrentTaskName());
      done.Fire();
    });
    ASSERT_TRUE(done.WaitFor(seconds(5)));
    EXPECT_EQ(got, want);
    // The signal fires inside the task, before it has ended; only idleness means its stack is free
    // for the next name.
    ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  }
  EXPECT_LE(GetTaskStats().spawned - before, 1u);
}

TEST(TaskTest, BlockingTasksNeverWaitForAFreeWorker) {
  // Every task waits until the last one has started: with more tasks than workers, a wait
  // that held its worker would hang here.
  constexpr int kTasks = 100;
  Signal all_started;
  std::atomic<int> started{0};
  for (int i = 0; i < kTasks; ++i) {
    StartTask("blocker", [&] {
      // The atomic increment gives each task its own number, so exactly one of them sees 100 and
      // fires.
      if (++started == kTasks) all_started.Fire();
      all_started.Wait();
    });
  }
  EXPECT_TRUE(all_started.WaitFor(seconds(60)));
  EXPECT_TRUE(WaitTasksIdle(After(seconds(60))));
}

TEST(TaskTest, EscapingExceptionIsCaughtAndWorkerSurvives) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  ::testing::internal::CaptureStderr();
  StartTask("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(WaitTasksIdle(After(seconds(5))));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task thrower: uncaught exception: boom"), std::string::npos) << err;

  size_t before = GetTaskStats().spawned;
  Signal ran;
  StartTask("after", [&] { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(seconds(5)));
  EXPECT_EQ(GetTaskStats().spawned, before);  // the thrower's stack served it
}

TEST(TaskTest, ConcurrentSpawnFromTasks) {
  constexpr int kOuter = 8, kInner = 50;
  std::atomic<int> ran{0};
  for (int i = 0; i < kOuter; ++i) {
    StartTask("spawner", [&] {
      for (int j = 0; j < kInner; ++j) StartTask("leaf", [&] { ran++; });
    });
  }
  // Spawners start their leaves while still running, so one wait covers both levels: 8 * 50 = 400
  // leaves.
  ASSERT_TRUE(WaitTasksIdle(After(seconds(60))));
  EXPECT_EQ(ran.load(), kOuter * kInner);
  TaskStats s = GetTaskStats();
  EXPECT_EQ(s.running, 0u);
  EXPECT_LE(s.idle, s.threads);
}

}  // namespace
}  // namespace torvane::task_test
