#include "core/common/runtime/assert.h"

#include <gtest/gtest.h>

namespace torvane::assert_test {
namespace {

#ifndef NDEBUG
// A broken invariant stops the program and says which one, where; a holding one costs nothing
// visible.
TEST(AssertDeathTest, FailureAbortsWithTextConditionAndPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int queued = 2;
  TORVANE_ASSERT(queued == 2, "never printed");
  EXPECT_DEATH(TORVANE_ASSERT(queued == 3, "run queue out of step"),
               "assertion failed: run queue out of step \\(queued == 3\\) at .*assert_test.cpp:");
}
#endif

}  // namespace
}  // namespace torvane::assert_test
