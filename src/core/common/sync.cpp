#include "core/common/sync.h"

#include <cstdio>
#include <cstdlib>

#include "core/common/chan.h"
#include "core/common/signal.h"

namespace torvane {
namespace {

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ < 0) Misuse("sync: negative WaitGroup counter");
  // Notify under the lock: a woken waiter may destroy the group right away.
  if (count_ == 0) cv_.notify_all();
}

bool WaitGroup::WaitUntil(TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  auto zero = [&] { return count_ == 0; };
  if (deadline == kNoDeadline) {
    cv_.wait(lock, zero);
    return true;
  }
  return cv_.wait_until(lock, deadline, zero);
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
