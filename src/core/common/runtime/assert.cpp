#include "core/common/runtime/assert.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/common/runtime/stack_trace.h"

namespace torvane::detail {

void AssertFailed(const char* cond, const char* text, const char* file, int line) {
  // One write of the whole report, so that reports of two tasks failing at once do not mix.
  std::string report = std::string("assertion failed: ") + text + " (" + cond + ") at " + file +
                       ":" + std::to_string(line) + "\n" + StackTrace(1);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace torvane::detail
