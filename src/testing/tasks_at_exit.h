#pragma once
// For test binaries whose sessions (HTTP/2, mux) end on tasks of their own once the clients are
// gone: including this header waits for those tasks when the tests are over, so that none still
// runs while the process exits and its statics are destroyed.
#include <gtest/gtest.h>

#include <chrono>

#include "core/common/runtime/task.h"

namespace torvane::testing {

class TasksIdleAtExit final : public ::testing::Environment {
 public:
  void TearDown() override { WaitTasksIdle(After(std::chrono::seconds(10))); }
};

// One registration per binary, however many of its files include this.
[[maybe_unused]] inline ::testing::Environment* const kTasksIdleAtExit =
    ::testing::AddGlobalTestEnvironment(new TasksIdleAtExit);

}  // namespace torvane::testing
