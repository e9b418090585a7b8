#include "core/common/runtime/sync.h"

#include <cstdio>
#include <cstdlib>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"

namespace torvane {
namespace {

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Parks the caller on list (lock held on entry and on return) until a claimer wakes it or the
// deadline passes; true when woken.
bool WaitOn(std::unique_lock<std::mutex>& lock, detail::WaitList& list, TimePoint deadline) {
  detail::Waiter waiter;
  detail::WaitNode node;
  node.waiter = &waiter;
  list.PushBack(&node);
  lock.unlock();
  bool woken = waiter.Wait(deadline) != detail::Waiter::kTimedOut;
  lock.lock();
  if (!woken) list.Remove(&node);
  return woken;
}

void WakeAllLocked(detail::WaitList& list, detail::WakeList& wake) {
  while (detail::WaitNode* n = list.PopClaimed()) wake.Add(n);
}

}  // namespace

void Mutex::lock() {
  std::unique_lock<std::mutex> lk(mu_);
  while (locked_) WaitOn(lk, waiters_, kNoDeadline);
  locked_ = true;
}

bool Mutex::try_lock() {
  std::lock_guard<std::mutex> lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::unlock() {
  detail::WakeList wake;  // wakes after the unlock
  std::lock_guard<std::mutex> lk(mu_);
  if (!locked_) Misuse("sync: unlock of an unlocked Mutex");
  locked_ = false;
  if (detail::WaitNode* n = waiters_.PopClaimed()) wake.Add(n);
}

bool CondVar::WaitUntil(std::unique_lock<std::mutex>& lk, TimePoint deadline) {
  detail::Waiter waiter;
  detail::WaitNode node;
  node.waiter = &waiter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.PushBack(&node);
  }
  // Queued before the caller's lock is released: a notify after the caller's check finds it.
  lk.unlock();
  bool woken = waiter.Wait(deadline) != detail::Waiter::kTimedOut;
  if (!woken) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.Remove(&node);
  }
  lk.lock();
  return woken;
}

void CondVar::Notify(bool all) {
  detail::WakeList wake;  // wakes after the unlock: a woken waiter may destroy the variable
  std::lock_guard<std::mutex> lock(mu_);
  while (detail::WaitNode* n = waiters_.PopClaimed()) {
    wake.Add(n);
    if (!all) break;
  }
}

bool Once::Begin() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (done_.load(std::memory_order_relaxed)) return false;
    if (!running_) {
      running_ = true;
      return true;
    }
    WaitOn(lock, waiters_, kNoDeadline);
  }
}

void Once::End() {
  // Wakes after the unlock (declared first): a woken caller may destroy the Once at once.
  detail::WakeList wake;
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
  done_.store(true, std::memory_order_release);
  WakeAllLocked(waiters_, wake);
}

void Once::Reset() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_) WaitOn(lock, waiters_, kNoDeadline);
  done_.store(false, std::memory_order_release);
}

void WaitGroup::Add(int64_t n) {
  detail::WakeList wake;  // wakes after the unlock: a woken waiter may destroy the group
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ < 0) Misuse("sync: negative WaitGroup counter");
  if (count_ == 0) WakeAllLocked(waiters_, wake);
}

bool WaitGroup::WaitUntil(TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  while (count_ != 0) {
    if (!WaitOn(lock, waiters_, deadline)) return count_ == 0;
  }
  return true;
}

Error Semaphore::Acquire(const ContextPtr& ctx, int64_t n) {
  std::list<Waiting>::iterator me;
  std::shared_ptr<Signal> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiting_.empty() && size_ - held_ >= n) {
      held_ += n;
      return {};
    }
    if (n <= size_) {
      granted = std::make_shared<Signal>();
      me = waiting_.insert(waiting_.end(), Waiting{n, granted});
    }
  }
  if (!granted) {
    // Can never be granted; it waits aside so that it does not block the queue behind it.
    ctx->Done()->Wait();
    return ctx->Err();
  }
  // Granted first: when both are ready, keep the units rather than drop them.
  if (Select().Done(granted).Done(ctx->Done()).Run() == 0) return {};
  std::lock_guard<std::mutex> lock(mu_);
  if (granted->Fired()) return {};  // granted while we were giving up: keep it
  bool first = me == waiting_.begin();
  waiting_.erase(me);
  // Leaving the head of the queue may let the next waiters in.
  if (first) GrantLocked();
  return ctx->Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!waiting_.empty() || size_ - held_ < n) return false;
  held_ += n;
  return true;
}

void Semaphore::Release(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ -= n;
  if (held_ < 0) Misuse("semaphore: released more than held");
  GrantLocked();
}

void Semaphore::GrantLocked() {
  while (!waiting_.empty() && size_ - held_ >= waiting_.front().n) {
    held_ += waiting_.front().n;
    waiting_.front().granted->Fire();
    waiting_.pop_front();
  }
}

}  // namespace torvane
