#pragma once
// Forwarding of the core's log lines and of the last second's traffic to the callbacks the shell
// installs (LogCallback, TrafficCallback in host/glue.h), each from a task of its own, while
// CallbacksPaused is zero. Events and ticks that arrive while paused are dropped, not stored.
#include <cstdint>
#include <string_view>

#include "core/common/runtime/time.h"

namespace torvane::host {

// Subscribes to the core's log stream and starts the task that forwards its events with their
// level texts. Each call adds one more subscriber and task; both live until the process ends.
void TorvaneSetupLogger();
// Starts the task that forwards the statistics manager's bytes of the last second, upload
// first, once a second.
void TorvaneSetupTraffic();

// Call the installed callback, if any (no holder, or a holder with an empty action: nothing).
void SendLogToUI(std::string_view message, std::string_view level);
void SendTrafficToUI(int64_t upload, int64_t download);

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string_view LevelText(int64_t level);

namespace detail {
// What the tasks do with each event and tick: nothing while paused, else call the callback.
void ForwardLogEvent(int64_t level, std::string_view payload);
void ForwardTrafficTick();
// TorvaneSetupTraffic with another period (tests).
void StartTrafficForwarder(Duration period);
}  // namespace detail

}  // namespace torvane::host
