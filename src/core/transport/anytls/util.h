#pragma once
// Two small schedulers of the AnyTLS sessions: a one-shot watcher that runs an action after a
// time unless cancelled first (the open-acknowledgement watchdog), and a periodic task that runs
// an action every interval until a context ends (the idle-session cleanup).
#include <functional>

#include "core/common/runtime/context.h"
#include "core/common/runtime/time.h"

namespace torvane::transport::anytls {

// Runs action in a task of its own after d unless the returned cancel was called first; cancel
// may be called any number of times, from any task.
std::function<void()> NewDeadlineWatcher(Duration d, std::function<void()> action);

// Starts a task that waits interval, runs action, and repeats until ctx ends (it leaves at once
// when ctx ends while it waits). An exception out of action stops the task and is logged as
// "[BUG] %v %s" with the fault and the stack trace.
void StartRoutine(ContextPtr ctx, Duration interval, std::function<void()> action);

}  // namespace torvane::transport::anytls
