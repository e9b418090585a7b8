/*
 * Checks the three version constants against the release text that uname reports.
 */
#include "core/constant/features/version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

namespace torvane::constant::features::version_test {
namespace {

TEST(Features, KernelVersion) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::string want = std::to_string(OsMajorVersion) + "." + std::to_string(OsMinorVersion) +
                           "." + std::to_string(OsBuildNumber);
  // A prefix match, as the release may carry a suffix: "6.8.0-45-generic" agrees with "6.8.0".
  EXPECT_TRUE(std::string(u.release).starts_with(want)) << u.release << " vs " << want;
  EXPECT_GT(OsMajorVersion, 0u);
}

}  // namespace
}  // namespace torvane::constant::features::version_test
