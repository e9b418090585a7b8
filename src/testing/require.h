#pragma once
// Peer programs a test cannot run without: missing ones skip the test on a developer's machine
// and fail it under CI (CI=true), where every peer must be installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "testing/peer.h"

namespace torvane::testing {

// The first of the programs that is not on the PATH; empty when all are.
inline std::string MissingProgram(std::initializer_list<std::string_view> programs) {
  for (std::string_view p : programs)
    if (!HaveProgram(p)) return std::string(p);
  return "";
}

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace torvane::testing

// In a test body: skips (or, under CI, fails) the test unless every program is installed.
#define TORVANE_REQUIRE_PROGRAMS(...)                                                   \
  do {                                                                                  \
    const std::string missing_ = ::torvane::testing::MissingProgram({__VA_ARGS__});     \
    if (!missing_.empty()) {                                                            \
      if (::torvane::testing::UnderCI()) FAIL() << missing_ << " is not installed";     \
      GTEST_SKIP() << missing_ << " is not installed";                                  \
    }                                                                                   \
  } while (0)

// Ends the running test when cond is false: skipped here, failed under CI.
#define TORVANE_REQUIRE_PEER(cond, why)                           \
  do {                                                            \
    if (!(cond)) {                                                \
      if (::torvane::testing::UnderCI()) GTEST_FAIL() << (why);   \
      GTEST_SKIP() << (why);                                      \
    }                                                             \
  } while (0)
