#pragma once
// The shutdown watcher: runs the registered handlers once per process when the session ends, so
// that the settings the application changed (system proxy, DNS, the core's listeners and cache
// file) are restored even when the window's own close handling does not run.
//
// Sources: logind's PrepareForShutdown(true) on the system bus gives "shutdown", the removal of
// our login session "logoff"; both hold a logind delay inhibitor until the handlers return.
// SIGTERM and SIGINT give "shutdown" too, after which the program ends by that signal.
#include <functional>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::app::shutdown {

using Handler = std::function<void(std::string_view event)>;

// Appends the handler; "shutdown handler is nil" without one. Handlers registered after the
// event has been handled never run.
Error Register(Handler handler);

// Starts the watcher on the first call (the signal handlers, then the logind watch) and returns
// the logind watch's start result; later calls return the same result without starting anything.
// Without a system bus or logind the signals are still watched.
Error Start();

// Runs every registered handler once per process, in registration order, with the event name;
// later calls do nothing, concurrent callers wait for the first run to end.
void Notify(std::string_view event);

}  // namespace torvane::app::shutdown
