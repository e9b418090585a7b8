#include "core/common/runtime/signal.h"

#include "core/common/runtime/runtime.h"

namespace torvane {
namespace detail {

void Waiter::Wake() {
  if (runtime::Fiber* f = fiber_) {
    // No lock: the owner may leave Wait as soon as it sees woken, and the fiber is held so that
    // it stays unparkable until the unpark is done. A lock here made a fiber resumed on another
    // worker sleep on it while the waker was still queueing it (and poking that worker).
    runtime::HoldFiber(f);
    fiber_woken_.store(true, std::memory_order_release);
    runtime::Unpark(f);
    runtime::ReleaseFiber(f);
    return;
  }
  // Notify under the lock: the owner may destroy this waiter as soon as it sees woken_.
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  cv_.notify_one();
}

int Waiter::Wait(TimePoint deadline) {
  if (fiber_) {
    runtime::ParkTimer timer;
    if (deadline != kNoDeadline && !fiber_woken_.load(std::memory_order_acquire))
      timer.Arm(deadline);
    while (!fiber_woken_.load(std::memory_order_acquire)) {
      if (deadline != kNoDeadline && Now() >= deadline) {
        if (Claim(kTimedOut)) return kTimedOut;
        deadline = kNoDeadline;  // a claimer won the race: wait for its wake
        continue;
      }
      // A wake that came first makes this return at once.
      runtime::Park();
    }
    return winner_.load(std::memory_order_acquire);
  }
  std::unique_lock<std::mutex> lock(mu_);
  while (!woken_) {
    if (deadline == kNoDeadline) {
      cv_.wait(lock);
      continue;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !woken_) {
      if (Claim(kTimedOut)) return kTimedOut;
      // A claimer won the race and is handing over its result: wait for it.
      deadline = kNoDeadline;
    }
  }
  return winner_.load(std::memory_order_acquire);
}

void WaitList::PushBack(WaitNode* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->queued = true;
}

void WaitList::Remove(WaitNode* n) {
  if (!n->queued) return;
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->queued = false;
}

WaitNode* WaitList::PopClaimed() {
  while (head_) {
    WaitNode* n = head_;
    Remove(n);
    if (n->waiter->Claim(n->index)) return n;
  }
  return nullptr;
}

}  // namespace detail

const std::shared_ptr<Signal>& Signal::Never() {
  // Leaked on purpose: tasks may still wait on it while static objects are destroyed at exit.
  static const auto* never = new std::shared_ptr<Signal>(new Signal(NeverTag{}));
  return *never;
}

void Signal::Fire() {
  // Everything of *this is read under the lock; after the unlock only locals are used, because a
  // woken waiter may destroy the signal.
  if (never_) return;
  std::list<std::function<void()>> callbacks;
  detail::WakeList wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return;
    while (detail::WaitNode* n = waiters_.PopClaimed()) wake.Add(n);
    callbacks.swap(callbacks_);
    fired_.store(true, std::memory_order_release);
  }
  wake.WakeAll();
  for (auto& fn : callbacks) fn();
}

void Signal::Wait() { WaitUntil(kNoDeadline); }

bool Signal::WaitUntil(TimePoint deadline) {
  // No lock-free shortcut: taking the lock orders this return after Fire is done with *this.
  detail::Waiter waiter;
  detail::WaitNode node;
  node.waiter = &waiter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return true;
    waiters_.PushBack(&node);
  }
  if (waiter.Wait(deadline) != detail::Waiter::kTimedOut) return true;
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.Remove(&node);
  return false;
}

Signal::Subscription Signal::OnFire(std::function<void()> fn) {
  Subscription sub;
  if (never_) {
    sub.valid_ = sub.on_never_ = true;
    return sub;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fired_.load(std::memory_order_relaxed)) {
      sub.it_ = callbacks_.insert(callbacks_.end(), std::move(fn));
      sub.valid_ = true;
      return sub;
    }
  }
  fn();
  return sub;
}

bool Signal::Unsubscribe(Subscription& sub) {
  if (!sub.valid_) return false;
  sub.valid_ = false;
  if (sub.on_never_) return true;
  std::lock_guard<std::mutex> lock(mu_);
  // Once fired, the list was handed to Fire and the callback runs (or ran) there.
  if (fired_.load(std::memory_order_relaxed)) return false;
  callbacks_.erase(sub.it_);
  return true;
}

size_t Signal::Subscribers() {
  std::lock_guard<std::mutex> lock(mu_);
  return callbacks_.size();
}

}  // namespace torvane
