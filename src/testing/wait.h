#pragma once
// Waiting for a state that has no signal of its own (a session that ended in a background task,
// a table that emptied): the condition is polled, and the wait is bounded. The bound is generous:
// it only ends a wait that has failed, and a loaded two-core machine can take seconds to get there.
#include <thread>

#include "core/common/runtime/time.h"

namespace torvane::testing {

template <typename Pred>
bool Eventually(Pred&& pred, Duration limit = std::chrono::seconds(30)) {
  const TimePoint end = After(limit);
  while (!pred()) {
    if (Now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace torvane::testing
