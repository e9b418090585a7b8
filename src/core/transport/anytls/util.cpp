/*
 * Runs actions in tasks of their own, once after a delay or again and again at an interval. The
 * one-shot watcher settles the race between expiry and cancel with one shared flag.
 */
#include "core/transport/anytls/util.h"

#include <atomic>
#include <exception>
#include <memory>

#include "core/common/runtime/signal.h"
#include "core/common/runtime/stack_trace.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/log/log.h"

namespace torvane::transport::anytls {

std::function<void()> NewDeadlineWatcher(Duration d, std::function<void()> action) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Timer t = AfterFunc(d, [cancelled, action = std::move(action)]() mutable {
    // The first exchange wins: if cancel has set the flag, the action is dropped; if this call
    // sets it, a later cancel does nothing.
    if (cancelled->exchange(true)) return;
    // Timer callbacks must not wait; the action may (it closes a session).
    (void)TryStartTask("anytls-watchdog", std::move(action));
  });
  return [cancelled, t]() mutable {
    if (!cancelled->exchange(true)) t.Stop();
  };
}

void StartRoutine(ContextPtr ctx, Duration interval, std::function<void()> action) {
  (void)TryStartTask("anytls-routine",
                     [ctx = std::move(ctx), interval, action = std::move(action)] {
                       for (;;) {
                         // The wait comes before the action, so with an interval of 30 s the first
                         // run is 30 s after the start.
                         if (ctx->Done()->WaitFor(interval)) return;
                         try {
                           action();
                         } catch (const std::exception& e) {
                           log::Errorln("[BUG] %v %s", e.what(), StackTrace());
                           return;
                         }
                       }
                     });
}

}  // namespace torvane::transport::anytls
