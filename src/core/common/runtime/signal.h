#pragma once
// A one-shot event. `Fire` marks it (once; later calls do nothing) and wakes everything that
// waits on it: plain waiters, `Select` cases (core/common/runtime/chan.h) and callbacks registered
// with `OnFire`. A context's `Done()` is one of these.
//
// The `detail` part below is the wait machinery that signals and channels share: a blocked
// operation owns one `Waiter` and parks one `WaitNode` per source it waits on; whoever completes
// the operation first claims the waiter, so exactly one case of a select wins.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/common/runtime/time.h"

namespace torvane {

namespace runtime {
struct Fiber;
Fiber* Current();
}  // namespace runtime

namespace detail {

// One blocked operation (a plain wait, a channel send or receive, or a whole select). Made by
// the waiting side: on a fiber it parks the fiber, elsewhere it blocks the thread.
class Waiter {
 public:
  static constexpr int kTimedOut = -1;

  // Claims the waiter for case `index`; only the first claim succeeds. The claimer then hands
  // over the case's result and calls Wake.
  bool Claim(int index) {
    int none = kUnclaimed;
    return winner_.compare_exchange_strong(none, index, std::memory_order_acq_rel);
  }
  void Wake();
  // Blocks until a claimer has called Wake, or until deadline (kNoDeadline: no deadline), in
  // which case the waiter claims itself with kTimedOut unless a claim won the race. Returns the
  // winning case index or kTimedOut.
  int Wait(TimePoint deadline);

 private:
  static constexpr int kUnclaimed = -2;
  std::atomic<int> winner_{kUnclaimed};
  runtime::Fiber* const fiber_ = runtime::Current();
  std::atomic<bool> fiber_woken_{false};  // fiber waiters only
  std::mutex mu_;                         // thread waiters only, with cv_ and woken_
  std::condition_variable cv_;
  bool woken_ = false;
};

// A parked case on a source's wait list. Lives on the stack of the waiting operation, which
// removes it (under the source's lock) before it returns unless a claimer already did.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waiter* waiter = nullptr;
  int index = 0;
  bool queued = false;
};

// Intrusive FIFO of parked nodes, guarded by its source's mutex.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  void PushBack(WaitNode* n);
  void Remove(WaitNode* n);  // no-op when n is not queued
  // Unlinks nodes from the front until one whose waiter it can claim, and returns that one (the
  // caller completes it and wakes its waiter). Nodes of waiters already claimed elsewhere are
  // dropped: their owners are finishing and no longer need them. nullptr when none is left.
  WaitNode* PopClaimed();

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Waiters claimed under a source's lock, woken once the lock is released. A woken owner may
// destroy the source at once, so nothing may touch the source after the first wake: declare the
// list before the lock so that it wakes after the unlock.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { WakeAll(); }
  // n must be claimed and unlinked; its next pointer is reused for the list.
  void Add(WaitNode* n) {
    n->next = head_;
    head_ = n;
  }
  void WakeAll() {
    while (WaitNode* n = head_) {
      head_ = n->next;  // read first: the node dies with its owner once woken
      n->waiter->Wake();
    }
  }

 private:
  WaitNode* head_ = nullptr;
};

struct SignalAccess;

}  // namespace detail

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // A signal that never fires (the Done of contexts that cannot end). Shared, never destroyed;
  // Fire does nothing on it and OnFire keeps nothing, so it never accumulates callbacks.
  static const std::shared_ptr<Signal>& Never();

  // Once a waiter has seen the signal fired through Wait, WaitUntil or Select, it may destroy the
  // signal even while Fire is still returning. Fired() alone is a hint, not such a guarantee.
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  void Wait();
  // True when the signal fired before deadline (kNoDeadline waits without a deadline).
  bool WaitUntil(TimePoint deadline);
  bool WaitFor(Duration d) { return WaitUntil(After(d)); }

  // A registered callback. Empty when the callback ran at once or was removed.
  class Subscription {
   public:
    Subscription() = default;
    explicit operator bool() const { return valid_; }

   private:
    friend class Signal;
    std::list<std::function<void()>>::iterator it_;
    bool valid_ = false;
    bool on_never_ = false;  // registered on Never(): nothing was stored
  };
  // Calls fn once when the signal fires, on the firing thread, after the signal reads as fired.
  // When it has fired already, calls fn at once on this thread. fn must be short and must not
  // block: hand longer work to StartTask().
  Subscription OnFire(std::function<void()> fn);
  // Removes a callback. True when it was removed before the signal fired (fn will not run).
  bool Unsubscribe(Subscription& sub);
  // How many callbacks wait for the signal (diagnostics: a long-lived signal must not collect
  // callbacks of things that ended).
  size_t Subscribers();

 private:
  friend struct detail::SignalAccess;
  struct NeverTag {};
  explicit Signal(NeverTag) : never_(true) {}

  const bool never_ = false;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  detail::WaitList waiters_;
  std::list<std::function<void()>> callbacks_;
};

namespace detail {
// What a select needs of a signal: its lock and its wait list.
struct SignalAccess {
  static std::mutex& Mutex(Signal& s) { return s.mu_; }
  static WaitList& Waiters(Signal& s) { return s.waiters_; }
};
}  // namespace detail

}  // namespace torvane
