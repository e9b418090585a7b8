/*
 * Carries log events and traffic figures from the core to whatever callbacks the two shared holder
 * cells contain. Each setup function starts a task that blocks on its source, a log subscription
 * or a ticker, and passes what arrives to a function in detail. That function tests the shared
 * pause value first and then loads the current holder, so callbacks can be swapped while the tasks
 * run.
 */
#include "host/forward.h"

#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"
#include "host/glue.h"

namespace torvane::host {

std::string_view LevelText(int64_t level) {
  switch (level) {
    case 0: return "debug";
    case 1: return "info";
    case 2: return "warning";
    case 3: return "error";
    case 4: return "silent";
    default: return "unknown";
  }
}

void SendLogToUI(std::string_view message, std::string_view level) {
  // The local copy of the holder keeps the callback alive for the whole call, even if another
  // thread stores a different holder meanwhile.
  LogCallbackHolderPtr holder = LogCallback.Load();
  if (holder && holder->fn) holder->fn(message, level);
}

void SendTrafficToUI(int64_t upload, int64_t download) {
  TrafficCallbackHolderPtr holder = TrafficCallback.Load();
  if (holder && holder->fn) holder->fn(upload, download);
}

namespace detail {

void ForwardLogEvent(int64_t level, std::string_view payload) {
  if (CallbacksPaused.load() == 0) SendLogToUI(payload, LevelText(level));
}

void ForwardTrafficTick() {
  if (CallbacksPaused.load() != 0) return;
  auto [up, down] = tunnel::statistic::DefaultManager().Now();
  SendTrafficToUI(up, down);
}

}  // namespace detail

void TorvaneSetupLogger() {
  auto sub = log::Subscribe();
  if (!sub.ok()) return;  // the log stream has ended: nothing will ever arrive
  StartTask("host-log-forward", [sub = *sub] {
    while (auto event = sub->Recv()) detail::ForwardLogEvent(event->LogLevel, event->Payload);
  });
}

namespace detail {

void StartTrafficForwarder(Duration period) {
  StartTask("host-traffic-forward", [period] {
    Ticker ticker = Ticker::WithChannel(period);
    while (ticker.C().Recv()) ForwardTrafficTick();
  });
}

}  // namespace detail

void TorvaneSetupTraffic() { detail::StartTrafficForwarder(seconds(1)); }

}  // namespace torvane::host
