/*
 * Detects a blocked thread by sampling its state and system call number under /proc until they
 * hold still.
 */
#include "testing/blocked.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace torvane::testing {
namespace {

// The number of the system call the thread sleeps in, "" while it runs (or is gone).
std::string SleepingIn(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "";
  // The thread name stands in parentheses and may itself contain ")", so the last one is sought;
  // the state letter follows after a space.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return "";
  std::ifstream sc("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  if (!(sc >> number) || number == "running" || number == "-1") return "";
  return number;
}

}  // namespace

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool WaitBlocked(pid_t tid, Duration limit) {
  const TimePoint end = After(limit);
  std::string last;
  int same = 0;
  while (Now() < end) {
    std::string now = SleepingIn(tid);
    // Counts repeats, so three need four equal samples about 1 ms apart; a running thread or
    // another call resets it.
    same = !now.empty() && now == last ? same + 1 : 0;
    last = now;
    if (same >= 3) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace torvane::testing
