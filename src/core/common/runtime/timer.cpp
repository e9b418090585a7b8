/*
 * Builds timers and tickers as handles on a shared TimerEntry, which the runtime arms and disarms.
 * Delays become absolute due times here. A ticker is an entry with a period set, and its channel
 * form is the callback form with a callback that offers the time to a one-slot channel.
 */
#include "core/common/runtime/timer.h"

#include <algorithm>

#include "core/common/runtime/runtime.h"

namespace torvane {
namespace {

using runtime::TimerEntry;

// A ticker faster than this would only keep a worker busy.
constexpr Duration kMinPeriod = milliseconds(1);

}  // namespace

bool Timer::Stop() { return entry_ && runtime::DisarmTimer(entry_.get()); }

bool Timer::Reset(Duration d) { return ResetAt(Now() + d); }

bool Timer::ResetAt(TimePoint when) { return entry_ && runtime::ArmTimer(entry_, when); }

Timer AfterFunc(Duration d, std::function<void()> fn) {
  return AfterFuncAt(Now() + d, std::move(fn));
}

Timer AfterFuncAt(TimePoint when, std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>();
  e->fn = std::move(fn);
  runtime::ArmTimer(e, when);
  return Timer(std::move(e));
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    // Dropping a Timer handle leaves it armed, so the old ticker must be stopped before its handle
    // is overwritten.
    Stop();
    timer_ = std::move(other.timer_);
    chan_ = std::move(other.chan_);
  }
  return *this;
}

Ticker Ticker::Every(Duration period, std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>();
  // A zero or negative period also ends up as 1 ms.
  e->period = std::max<Duration>(period, kMinPeriod);
  e->fn = std::move(fn);
  runtime::ArmTimer(e, Now() + e->period);
  Ticker t;
  t.timer_ = Timer(std::move(e));
  return t;
}

Ticker Ticker::WithChannel(Duration period) {
  auto chan = std::make_shared<Chan<TimePoint>>(1);
  // The callback holds the channel weakly: a stopped, destroyed ticker leaves nothing behind.
  std::weak_ptr<Chan<TimePoint>> weak = chan;
  Ticker t = Every(period, [weak] {
    if (auto c = weak.lock()) c->TrySend(Now());
  });
  t.chan_ = std::move(chan);
  return t;
}

void Ticker::Stop() { timer_.Stop(); }

void Ticker::Reset(Duration period) {
  // A default-constructed or moved-from ticker has no entry to change.
  if (!timer_) return;
  period = std::max<Duration>(period, kMinPeriod);
  runtime::SetTimerPeriod(timer_.entry_.get(), period);
  timer_.ResetAt(Now() + period);
}

}  // namespace torvane
