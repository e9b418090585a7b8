#pragma once
// The engine's wall clock. Certificate validity, ticket issue times and ticket ages are Unix
// time, read from the configured clock (the core's corrected clock) or else the system's; the
// monotonic clock of deadlines (runtime/time.h) has another epoch and is never used for them.
#include <chrono>
#include <ctime>
#include <functional>

namespace torvane::tls {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

inline WallTime WallNow() { return WallClock::now(); }

// The clock of a configuration: the configured one, else the system's.
inline WallTime WallNow(const std::function<WallTime()>& clock) {
  return clock ? clock() : WallClock::now();
}

inline time_t UnixSeconds(WallTime t) { return WallClock::to_time_t(t); }

}  // namespace torvane::tls
