#pragma once
// The clock the core measures deadlines and intervals with. Deadlines are monotonic time points;
// the zero time point (`kNoDeadline`) means "no deadline".
#include <chrono>

namespace torvane {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

inline constexpr TimePoint kNoDeadline{};

inline TimePoint Now() { return Clock::now(); }
inline TimePoint After(Duration d) { return Clock::now() + d; }

}  // namespace torvane
