#pragma once
// Small synchronisation helpers: a run-once guard that can be re-armed, a wait group and a
// weighted semaphore whose acquire gives up when a context ends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/time.h"

namespace torvane {

// Runs a function once. Callers that arrive while it runs wait until it has finished, so that
// every Do returns with the work done. It counts as done also when fn throws. Calling Do again
// from inside fn deadlocks. Waiting callers park (fibers) or block (threads); fn itself may wait.
class Once {
 public:
  template <typename F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    if (!Begin()) return;
    struct Finish {
      Once& once;
      ~Finish() { once.End(); }
    } finish{*this};
    fn();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Lets the next Do run fn again; waits for a Do in progress to finish first.
  void Reset();

 private:
  // True when the caller is to run fn; false when it is done (after waiting for a running one).
  bool Begin();
  void End();

  std::atomic<bool> done_{false};
  std::mutex mu_;
  bool running_ = false;
  detail::WaitList waiters_;
};

// A mutex for tasks that may be held across a wait (a socket write, say): a fiber that finds it
// taken parks instead of blocking its worker thread, and it may be released on another worker
// than the one that took it. Meets the Lockable requirements (lock_guard, unique_lock). For
// short sections that never wait, std::mutex is fine and cheaper.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;  // guards locked_ and waiters_
  bool locked_ = false;
  detail::WaitList waiters_;
};

// A condition variable for tasks: the std::condition_variable interface over a std::mutex, but
// a waiting fiber parks (its worker runs others) while a plain thread blocks. The mutex is held
// only around the checks, never across the wait.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() { Notify(false); }
  void notify_all() { Notify(true); }

  void wait(std::unique_lock<std::mutex>& lk) { WaitUntil(lk, kNoDeadline); }
  template <typename Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    while (!pred()) wait(lk);
  }
  std::cv_status wait_until(std::unique_lock<std::mutex>& lk, TimePoint deadline) {
    return WaitUntil(lk, deadline) ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <typename Pred>
  bool wait_until(std::unique_lock<std::mutex>& lk, TimePoint deadline, Pred pred) {
    while (!pred()) {
      if (!WaitUntil(lk, deadline)) return pred();
    }
    return true;
  }
  std::cv_status wait_for(std::unique_lock<std::mutex>& lk, Duration d) {
    return wait_until(lk, After(d));
  }
  template <typename Pred>
  bool wait_for(std::unique_lock<std::mutex>& lk, Duration d, Pred pred) {
    return wait_until(lk, After(d), std::move(pred));
  }

 private:
  // False when the deadline passed before a notify.
  bool WaitUntil(std::unique_lock<std::mutex>& lk, TimePoint deadline);
  void Notify(bool all);

  std::mutex mu_;  // guards waiters_ only
  detail::WaitList waiters_;
};

// Waits for a set of tasks: Add before starting each, Done at its end, Wait for all.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait() { WaitUntil(kNoDeadline); }
  // True when the count reached zero before deadline.
  bool WaitUntil(TimePoint deadline);

 private:
  std::mutex mu_;
  int64_t count_ = 0;
  detail::WaitList waiters_;
};

// A weighted semaphore. Waiters are served in arrival order, so a large request is not starved
// by a stream of small ones.
class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}

  // Takes n units, waiting as needed. Returns ctx's error when ctx ends first (then nothing is
  // held). A request larger than the whole semaphore waits for ctx to end.
  Error Acquire(const ContextPtr& ctx, int64_t n = 1);
  bool TryAcquire(int64_t n = 1);
  void Release(int64_t n = 1);

 private:
  struct Waiting {
    int64_t n;
    std::shared_ptr<Signal> granted;
  };
  void GrantLocked();

  std::mutex mu_;
  const int64_t size_;
  int64_t held_ = 0;
  std::list<Waiting> waiting_;
};

}  // namespace torvane
