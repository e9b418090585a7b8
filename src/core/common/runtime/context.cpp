#include "core/common/runtime/context.h"

#include <atomic>
#include <mutex>

#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"

namespace torvane {
namespace {

class BackgroundContext final : public Context {
 public:
  std::optional<TimePoint> Deadline() const override { return std::nullopt; }
  const std::shared_ptr<Signal>& Done() const override { return Signal::Never(); }
  Error Err() const override { return {}; }
  std::any Value(const void*) const override { return {}; }
};

// A context that ends by its cancel function, its deadline (when it has one) or its parent.
// It listens to the parent's Done signal only while it is live: cancelling or destroying it
// removes that registration, so a long-lived parent does not collect dead children.
// The deadline's timer is armed only when someone takes the Done signal (to wait on it, listen
// to it or hand it to a child); until then Err reads the clock. A dial that completes at once
// under a timeout, which asks Err only, then arms and cancels no timer.
class CancelContext final : public Context, public std::enable_shared_from_this<CancelContext> {
 public:
  CancelContext(ContextPtr parent, std::optional<TimePoint> deadline)
      : parent_(std::move(parent)), deadline_(deadline), done_(std::make_shared<Signal>()) {}

  ~CancelContext() override {
    if (parent_sub_) parent_->Done()->Unsubscribe(parent_sub_);
    timer_.Stop();
  }

  std::optional<TimePoint> Deadline() const override {
    return deadline_ ? deadline_ : parent_->Deadline();
  }
  const std::shared_ptr<Signal>& Done() const override {
    if (deadline_ && !timer_armed_.load(std::memory_order_acquire))
      const_cast<CancelContext*>(this)->ArmDeadlineTimer();
    return done_;
  }
  Error Err() const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // With the timer armed, the timer ends it (it runs the signal's listeners, never a
      // caller of Err that may hold a lock they take).
      if (err_ || !deadline_ || timer_armed_.load(std::memory_order_relaxed) || Now() < *deadline_)
        return err_;
    }
    // Past the deadline and nobody took the signal (which arms the timer), so nothing listens
    // to it: it ends here.
    const_cast<CancelContext*>(this)->Cancel(errors::DeadlineExceeded);
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  std::any Value(const void* key) const override { return parent_->Value(key); }

  // Ends the context with err; later calls do nothing.
  void Cancel(Error err) {
    Signal::Subscription sub;
    Timer timer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (err_) return;
      err_ = std::move(err);
      sub = std::move(parent_sub_);
      parent_sub_ = {};
      timer = std::move(timer_);
      timer_ = {};
    }
    if (sub) parent_->Done()->Unsubscribe(sub);
    timer.Stop();
    done_->Fire();
  }

  // Ties this context to its parent's end. Called once, right after construction.
  void AttachToParent() {
    const auto& parent_done = parent_->Done();
    if (parent_done == Signal::Never()) return;
    std::weak_ptr<CancelContext> weak = weak_from_this();
    // The callback may run at once (parent already ended) or on another thread right away, so
    // the subscription is stored afterwards under the lock, unless the context ended meanwhile.
    Signal::Subscription sub = parent_done->OnFire([weak] {
      if (auto self = weak.lock()) {
        Error why = self->parent_->Err();
        self->Cancel(why ? why : errors::Canceled);
      }
    });
    std::unique_lock<std::mutex> lock(mu_);
    if (err_) {
      lock.unlock();
      parent_done->Unsubscribe(sub);
      return;
    }
    parent_sub_ = sub;
  }

  // Called once, right after construction, for a context with a deadline of its own.
  void StartDeadline() {
    if (Now() >= *deadline_) Cancel(errors::DeadlineExceeded);
  }

 private:
  // Arms the deadline's timer once (Done was asked for).
  void ArmDeadlineTimer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (timer_armed_.load(std::memory_order_relaxed)) return;
      timer_armed_.store(true, std::memory_order_release);
      if (err_) return;
    }
    std::weak_ptr<CancelContext> weak = weak_from_this();
    Timer timer = AfterFuncAt(*deadline_, [weak] {
      if (auto self = weak.lock()) self->Cancel(errors::DeadlineExceeded);
    });
    std::unique_lock<std::mutex> lock(mu_);
    if (err_) {
      lock.unlock();
      timer.Stop();
      return;
    }
    timer_ = timer;
  }

  const ContextPtr parent_;
  const std::optional<TimePoint> deadline_;
  const std::shared_ptr<Signal> done_;
  mutable std::mutex mu_;
  Error err_;
  Signal::Subscription parent_sub_;
  Timer timer_;
  std::atomic<bool> timer_armed_{false};  // set under mu_
};

class ValueContext final : public Context {
 public:
  ValueContext(ContextPtr parent, const void* key, std::any value)
      : parent_(std::move(parent)), key_(key), value_(std::move(value)) {}
  std::optional<TimePoint> Deadline() const override { return parent_->Deadline(); }
  const std::shared_ptr<Signal>& Done() const override { return parent_->Done(); }
  Error Err() const override { return parent_->Err(); }
  std::any Value(const void* key) const override {
    return key == key_ ? value_ : parent_->Value(key);
  }

 private:
  const ContextPtr parent_;
  const void* const key_;
  const std::any value_;
};

class WithoutCancelContext final : public Context {
 public:
  explicit WithoutCancelContext(ContextPtr parent) : parent_(std::move(parent)) {}
  std::optional<TimePoint> Deadline() const override { return std::nullopt; }
  const std::shared_ptr<Signal>& Done() const override { return Signal::Never(); }
  Error Err() const override { return {}; }
  std::any Value(const void* key) const override { return parent_->Value(key); }

 private:
  const ContextPtr parent_;
};

std::shared_ptr<CancelContext> NewCancelContext(ContextPtr parent,
                                                std::optional<TimePoint> deadline) {
  auto ctx = std::make_shared<CancelContext>(std::move(parent), deadline);
  ctx->AttachToParent();
  return ctx;
}

}  // namespace

ContextPtr Background() {
  // Leaked on purpose: tasks may still use it while static objects are destroyed at exit.
  static const auto* background = new ContextPtr(std::make_shared<BackgroundContext>());
  return *background;
}

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
  auto ctx = NewCancelContext(std::move(parent), std::nullopt);
  return {ctx, [ctx] { ctx->Cancel(errors::Canceled); }};
}

std::pair<ContextPtr, std::function<void(Error)>> WithCancelCause(ContextPtr parent) {
  auto ctx = NewCancelContext(std::move(parent), std::nullopt);
  return {ctx, [ctx](Error cause) { ctx->Cancel(cause ? std::move(cause) : errors::Canceled); }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, TimePoint deadline) {
  if (auto current = parent->Deadline(); current && *current <= deadline) {
    // The parent ends first anyway; no timer of our own is needed.
    return WithCancel(std::move(parent));
  }
  auto ctx = NewCancelContext(std::move(parent), deadline);
  ctx->StartDeadline();
  return {ctx, [ctx] { ctx->Cancel(errors::Canceled); }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Duration timeout) {
  return WithDeadline(std::move(parent), Now() + timeout);
}

ContextPtr WithValue(ContextPtr parent, const void* key, std::any value) {
  return std::make_shared<ValueContext>(std::move(parent), key, std::move(value));
}

ContextPtr WithoutCancel(ContextPtr parent) {
  return std::make_shared<WithoutCancelContext>(std::move(parent));
}

std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn) {
  enum : int { kPending, kStarted, kStopped };
  struct State {
    std::atomic<int> phase{kPending};
    std::function<void()> fn;
    std::mutex mu;  // guards sub
    Signal::Subscription sub;
  };
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  std::shared_ptr<Signal> done = ctx->Done();
  if (done == Signal::Never()) {
    return [state] {
      int pending = kPending;
      return state->phase.compare_exchange_strong(pending, kStopped);
    };
  }
  // The callback owns the state: fn runs when ctx ends even if the stop function is dropped.
  Signal::Subscription sub = done->OnFire([st = state] {
    int pending = kPending;
    if (st->phase.compare_exchange_strong(pending, kStarted)) {
      StartTask("ctx-afterfunc", std::move(st->fn));
    }
  });
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->sub = sub;
  }
  return [state, done] {
    int pending = kPending;
    if (!state->phase.compare_exchange_strong(pending, kStopped)) return false;
    Signal::Subscription s;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      s = std::move(state->sub);
      state->sub = {};
      state->fn = nullptr;  // release its captures now; it can no longer start
    }
    done->Unsubscribe(s);
    return true;
  };
}

}  // namespace torvane
