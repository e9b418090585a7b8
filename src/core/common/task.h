#pragma once
// Tasks: the only way the core runs code concurrently. `Go` runs a function on a pooled thread
// with a small stack, named after the task for debuggers and `top -H` (a thread that has waited
// half a second for more work shows as "idle"). Idle threads are reused and exit after a while; the pool grows without a cap, because tasks block (one per connection)
// and a task must never wait for another one to free a thread.
//
// A task boundary catches what escapes: an exception leaving fn is reported on stderr with the
// task's name, and the thread goes on serving other tasks.
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/common/time.h"

namespace torvane {

void Go(std::string_view name, std::function<void()> fn);

struct TaskStats {
  size_t threads = 0;  // pooled threads alive (busy or idle)
  size_t idle = 0;     // of which waiting for work
  size_t running = 0;  // tasks started and not yet finished (queued ones included)
  size_t spawned = 0;  // threads created since start
};
TaskStats GetTaskStats();

// Waits until no task runs (tests, orderly shutdown). True when that happened before deadline.
bool WaitTasksIdle(TimePoint deadline = kNoDeadline);

// Bytes of stack every pooled thread gets.
size_t TaskStackSize();

namespace detail {
// Starts a thread for a runtime service that lives as long as the process (the timer service).
// Not pooled and not counted as a task.
void StartServiceThread(std::string_view name, std::function<void()> fn);
}  // namespace detail

}  // namespace torvane
