#pragma once
// Waiting until another thread of this process is blocked in a system call (a read waiting for
// data, an accept, a write on a full pipe): what a fixed sleep "to let the reader block" only
// hopes for. Read from /proc/self/task/<tid>/syscall.
#include <sys/types.h>

#include "core/common/runtime/time.h"

namespace torvane::testing {

// The kernel's id of the calling thread, for WaitBlocked from another thread.
pid_t ThreadId();

// True once thread `tid` has been sleeping in the same system call for a few samples in a row;
// false when `limit` passed first or the thread ended.
bool WaitBlocked(pid_t tid, Duration limit = std::chrono::seconds(5));

}  // namespace torvane::testing
