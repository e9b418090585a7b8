#pragma once
// `singledo::Single<T>`: one guarded function without a key. At most one run at a time; callers
// that arrive while it runs wait and share its outcome, and a finished outcome (value or error)
// is handed out again to every caller within `wait` after it finished. It throttles refreshes
// that many tasks ask for at once. Use `Single<std::monostate>` for a call that only reports an
// error.
//
// An exception escaping the function reaches the caller that ran it and every waiting caller as
// an error made by singleflight::ErrorFromException; that outcome is not kept for later callers.
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/common/containers/singleflight/panic.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/time.h"

namespace torvane::singledo {

// A finished outcome and when it finished.
template <typename T>
struct Result {
  T Val{};
  Error Err;
  TimePoint Time;
};

template <typename T>
class Single {
 public:
  explicit Single(Duration wait) : wait_(wait) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // fn() -> torvane::Result<T>. Gives (value, error, shared).
  template <typename F>
  std::tuple<T, Error, bool> Do(F&& fn) {
    std::unique_lock lk(mux_);
    // An outcome as old as the window is not reused.
    if (result_ && Now() - result_->Time < wait_) return {result_->Val, result_->Err, true};
    result_.reset();
    if (call_) {
      std::shared_ptr<Call> c = call_;
      lk.unlock();
      c->done.Wait();
      return {c->val, c->err, true};
    }
    auto c = std::make_shared<Call>();
    call_ = c;
    lk.unlock();

    bool threw = false;
    try {
      torvane::Result<T> r = fn();
      if (r.ok())
        c->val = std::move(*r);
      else
        c->err = r.error();
    } catch (...) {
      c->err = singleflight::ErrorFromException(std::current_exception());
      threw = true;
    }
    c->done.Fire();

    lk.lock();
    if (call_ == c) {  // no Reset came in between
      call_.reset();
      if (!threw) result_ = Result<T>{c->val, c->err, Now()};
    }
    return {c->val, c->err, false};
  }

  // Forgets the stored outcome and the running call: the next Do runs the function at once.
  void Reset() {
    std::lock_guard lk(mux_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    Signal done;
    T val{};
    Error err;
  };

  std::mutex mux_;
  const Duration wait_;
  std::shared_ptr<Call> call_;
  std::optional<Result<T>> result_;
};

}  // namespace torvane::singledo
