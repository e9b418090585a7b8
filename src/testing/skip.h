#pragma once
// The one way a test steps aside when a peer it runs against (a program, a Python module, a Go
// package) is missing: on a developer's machine the test is skipped; under CI (CI=true in the
// environment) it fails, because scripts/setup installs every peer, so a green CI means that
// every peer ran. A skip for a fact of the machine (root, namespaces, IPv6) stays GTEST_SKIP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace torvane::testing {

// Whether the tests run under CI: CI is "true" or "1", as CI services and .ci/run set it.
inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace torvane::testing

// Used as GTEST_SKIP(), in a test body or SetUp, with the reason streamed after it:
//   if (!HaveProgram("v2ray")) TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
#define TORVANE_SKIP_WITHOUT_PEER()                                             \
  return GTEST_MESSAGE_AT_(                                                     \
      __FILE__, __LINE__,                                                       \
      ::torvane::testing::UnderCI() ? "a peer is missing under CI" : "Skipped", \
      ::torvane::testing::UnderCI() ? ::testing::TestPartResult::kFatalFailure  \
                                    : ::testing::TestPartResult::kSkip)
