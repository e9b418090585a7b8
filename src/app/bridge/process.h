#pragma once
// Process primitives of the shell: children from an argument vector in process groups of their
// own, the polite stop (SIGINT to the child's group), liveness, the bounded wait and the kill.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

// SIGINT to the process's group when it leads one, else to the process.
Error SendExitSignal(pid_t pid);
// Whether the process runs; a zombie counts as ended, an unknown id as not alive.
Result<bool> IsProcessAlive(pid_t pid);
// Waits for the end with back-off (10 ms doubling up to 1 s) up to `seconds`, then kills it.
Error WaitForProcessExitWithTimeout(pid_t pid, int64_t seconds);
// Waits for a child of this process to end and collects it; the wait status.
int WaitChild(pid_t pid);
// The wait's text for a status: "" for exit code 0, "exit status N", "signal: killed", ...
std::string ExitStatusText(int status);

}  // namespace torvane::app::bridge
