#pragma once
// Tasks: the only way the core runs code concurrently. `StartTask` starts a fiber with a small
// pooled stack (guard page below it) on the per-core workers of the runtime
// (core/common/runtime/runtime.h); the task's name stays with the fiber for debugging. Tasks are
// written in blocking style: a wait parks the fiber and its worker runs others, so there is no cap
// on how many tasks wait.
//
// A task boundary catches what escapes: an exception leaving fn is reported on stderr with the
// task's name, and the worker goes on serving other tasks.
//
// Starting a task can fail when there is no memory for its stack. The stack is taken at once,
// so the failure is known to the starter: StartTask throws TaskStartError, TryStartTask returns
// the error; either way fn is destroyed without running, and nothing of the task is left queued.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane {

class TaskStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts a task; throws TaskStartError when it cannot.
void StartTask(std::string_view name, std::function<void()> fn);
// Starts a task; the error "cannot start task NAME: ..." when it cannot.
[[nodiscard]] Error TryStartTask(std::string_view name, std::function<void()> fn);
// As TryStartTask, for a task that waits right after starting this one and shares its
// connection (the two directions of a relay): the new task runs next on the starter's worker,
// beside it, instead of waking another worker to take it over.
[[nodiscard]] Error TryStartTaskBeside(std::string_view name, std::function<void()> fn);

struct TaskStats {
  size_t threads = 0;           // worker threads running fibers
  size_t idle = 0;              // of which sleeping in their event loop
  size_t running = 0;           // fibers started and not yet finished (queued ones included)
  size_t spawned = 0;           // fiber stacks mapped now (finished fibers' stacks are reused)
  size_t stacks_warm = 0;       // free stacks that keep their memory for a quick reuse
  size_t stacks_in_use = 0;     // stacks held by started, unfinished tasks
  size_t workers = 0;           // the same as threads
  size_t blocking_threads = 0;  // threads of the blocking pool
};
TaskStats GetTaskStats();

// Waits until no task runs (tests, orderly shutdown). True when that happened before deadline.
bool WaitTasksIdle(TimePoint deadline = kNoDeadline);

// Bytes of stack every fiber gets.
size_t TaskStackSize();

// The running task's name; empty when the caller is not a task.
std::string_view CurrentTaskName();

namespace detail {
// Starts a thread for a runtime service (a worker loop, a blocking-pool thread, the watchdog).
// Not counted as a task; it runs plain blocking code, not fibers.
void StartServiceThread(std::string_view name, std::function<void()> fn);
}  // namespace detail

}  // namespace torvane
