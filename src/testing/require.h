#pragma once
// For tests that need a peer program or a facility of the machine: where it is missing the test
// is skipped, except under CI (CI=true), where every peer is installed and a missing one fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace torvane::testing {

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace torvane::testing

// Ends the running test when cond is false: skipped here, failed under CI.
#define TORVANE_REQUIRE_PEER(cond, why)                 \
  do {                                                  \
    if (!(cond)) {                                      \
      if (::torvane::testing::UnderCI()) GTEST_FAIL() << (why); \
      GTEST_SKIP() << (why);                            \
    }                                                   \
  } while (0)
