#include "core/common/timer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "core/common/task.h"

namespace torvane {
namespace detail {

struct TimerEntry {
  static constexpr size_t kNotQueued = static_cast<size_t>(-1);
  TimePoint when;
  Duration period{0};  // > 0 for tickers
  std::function<void()> fn;
  size_t index = kNotQueued;  // position in the heap, guarded by the service lock
};

}  // namespace detail

namespace {

using detail::TimerEntry;
using EntryPtr = std::shared_ptr<TimerEntry>;

// A ticker faster than this would only keep the timer thread busy.
constexpr Duration kMinPeriod = milliseconds(1);

// The one timer thread and its min-heap of due times. Entries know their heap position, so
// stopping a timer removes it at once: deadlines that are set and cleared on every read must not
// pile up in the heap.
class TimerService {
 public:
  static TimerService& Get() {
    // Leaked on purpose: the timer thread runs until the process exits.
    static TimerService* service = [] {
      auto* s = new TimerService;
      detail::StartServiceThread("timer", [s] { s->Loop(); });
      return s;
    }();
    return *service;
  }

  // (Re)arms e at when. True when e was pending.
  bool Arm(const EntryPtr& e, TimePoint when) {
    std::lock_guard<std::mutex> lock(mu_);
    bool pending = e->index != TimerEntry::kNotQueued;
    if (pending) RemoveLocked(e->index);
    e->when = when;
    PushLocked(e);
    if (e->index == 0) wake_.notify_one();
    return pending;
  }

  bool Disarm(TimerEntry* e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (e->index == TimerEntry::kNotQueued) return false;
    RemoveLocked(e->index);
    return true;
  }

  void SetPeriod(TimerEntry* e, Duration period) {
    std::lock_guard<std::mutex> lock(mu_);
    e->period = period;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        wake_.wait(lock);
        continue;
      }
      TimePoint now = Now();
      if (heap_[0]->when > now) {
        TimePoint due = heap_[0]->when;  // a copy: the entry may go away while we wait
        wake_.wait_until(lock, due);
        continue;
      }
      EntryPtr e = heap_[0];
      RemoveLocked(0);
      if (e->period > Duration::zero()) {
        // Next tick one period after this one; ticks missed while late are skipped.
        TimePoint next = e->when + e->period;
        if (next <= now) next = now + e->period;
        e->when = next;
        PushLocked(e);
      }
      lock.unlock();
      try {
        e->fn();
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "timer callback: uncaught exception: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "timer callback: uncaught exception of unknown type\n");
      }
      e.reset();  // drop our reference outside the lock: it may hold the last captures
      lock.lock();
    }
  }

  bool Less(size_t a, size_t b) const { return heap_[a]->when < heap_[b]->when; }
  void Place(size_t i, EntryPtr e) {
    e->index = i;
    heap_[i] = std::move(e);
  }
  void Swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->index = a;
    heap_[b]->index = b;
  }
  void Up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!Less(i, parent)) break;
      Swap(i, parent);
      i = parent;
    }
  }
  void Down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < heap_.size() && Less(l, m)) m = l;
      if (r < heap_.size() && Less(r, m)) m = r;
      if (m == i) return;
      Swap(i, m);
      i = m;
    }
  }
  void PushLocked(const EntryPtr& e) {
    heap_.push_back(nullptr);
    Place(heap_.size() - 1, e);
    Up(heap_.size() - 1);
  }
  void RemoveLocked(size_t i) {
    heap_[i]->index = TimerEntry::kNotQueued;
    size_t last = heap_.size() - 1;
    if (i != last) {
      Place(i, std::move(heap_[last]));
      heap_.pop_back();
      Down(i);
      Up(i);
    } else {
      heap_.pop_back();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<EntryPtr> heap_;
};

}  // namespace

bool Timer::Stop() { return entry_ && TimerService::Get().Disarm(entry_.get()); }

bool Timer::Reset(Duration d) { return ResetAt(Now() + d); }

bool Timer::ResetAt(TimePoint when) { return entry_ && TimerService::Get().Arm(entry_, when); }

Timer AfterFunc(Duration d, std::function<void()> fn) { return AfterFuncAt(Now() + d, std::move(fn)); }

Timer AfterFuncAt(TimePoint when, std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>();
  e->fn = std::move(fn);
  TimerService::Get().Arm(e, when);
  return Timer(std::move(e));
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    Stop();
    timer_ = std::move(other.timer_);
    chan_ = std::move(other.chan_);
  }
  return *this;
}

Ticker Ticker::Every(Duration period, std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>();
  e->period = std::max<Duration>(period, kMinPeriod);
  e->fn = std::move(fn);
  TimerService::Get().Arm(e, Now() + e->period);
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
  if (!timer_) return;
  period = std::max<Duration>(period, kMinPeriod);
  TimerService::Get().SetPeriod(timer_.entry_.get(), period);
  timer_.ResetAt(Now() + period);
}

}  // namespace torvane
