/*
 * Runs the reader on the live test process, where only relations between the figures can be
 * checked, and on invalid process ids.
 */
#include "core/component/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace torvane::memory::memory_test {
namespace {

TEST(MemoryTest, ReadsThisProcessAndRefusesBadIds) {
  auto m = GetMemoryInfo(::getpid());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_GT(m->RSS, 0u);
  EXPECT_GE(m->VMS, m->RSS);
  EXPECT_FALSE(GetMemoryInfo(0).ok());
  EXPECT_FALSE(GetMemoryInfo(-4).ok());
}

}  // namespace
}  // namespace torvane::memory::memory_test
