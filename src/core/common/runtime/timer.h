#pragma once
// Timers and tickers, served by the runtime's worker loops: each worker keeps a min-heap of due
// times and sleeps in its epoll until the earliest. A timer stays on the heap of the worker that
// armed it first (a plain thread's timers are spread over the workers).
//
// Callbacks run on the worker loop, outside any fiber, one after another for one worker, so
// they must be short and must not wait (fire a signal, offer to a channel, cancel a context);
// anything longer is handed to StartTask().
#include <functional>
#include <memory>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/time.h"

namespace torvane {

namespace runtime {
struct TimerEntry;
}

// A handle to a pending callback. Dropping the handle does not stop the timer.
class Timer {
 public:
  Timer() = default;
  explicit operator bool() const { return entry_ != nullptr; }

  // Stops the timer. True when this stopped it before its callback started; false when the
  // callback has started (or finished) or the timer was stopped already.
  bool Stop();
  // Arms the timer again to fire after d (or at when), also after it fired or was stopped.
  // True when it was still pending.
  bool Reset(Duration d);
  bool ResetAt(TimePoint when);

 private:
  friend Timer AfterFuncAt(TimePoint, std::function<void()>);
  friend class Ticker;
  explicit Timer(std::shared_ptr<runtime::TimerEntry> e) : entry_(std::move(e)) {}
  std::shared_ptr<runtime::TimerEntry> entry_;
};

// Runs fn on a worker loop once d has passed (at once when d <= 0, still on that thread).
Timer AfterFunc(Duration d, std::function<void()> fn);
Timer AfterFuncAt(TimePoint when, std::function<void()> fn);

// A repeating timer; it stops when destroyed. A tick that falls due while the previous one is
// still being served is skipped rather than delivered late in a burst.
class Ticker {
 public:
  Ticker() = default;
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept;
  ~Ticker() { Stop(); }

  // Calls fn on a worker loop every period (periods below 1 ms are raised to 1 ms).
  static Ticker Every(Duration period, std::function<void()> fn);
  // Offers the tick time to C() every period. C() holds one tick; ticks that find it full are
  // dropped, so a slow reader sees the latest pace, not a backlog.
  static Ticker WithChannel(Duration period);

  // The tick channel of a WithChannel ticker.
  Chan<TimePoint>& C() { return *chan_; }
  void Stop();
  // Changes the period; the next tick comes one new period from now.
  void Reset(Duration period);

 private:
  Timer timer_;
  std::shared_ptr<Chan<TimePoint>> chan_;
};

}  // namespace torvane
