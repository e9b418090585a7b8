#pragma once
// Small synchronisation helpers: a run-once guard that can be re-armed, a wait group and a
// weighted semaphore whose acquire gives up when a context ends.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/common/context.h"
#include "core/common/signal.h"
#include "core/common/time.h"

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
