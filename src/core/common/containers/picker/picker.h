#pragma once
// `picker::Picker<T>`: races functions that produce the same kind of value. Each runs on a task
// of its own; the first to return without an error supplies the result and cancels the
// picker's context so that the others can give up. The first error is kept too, so that a
// caller whose every function failed can say why. An exception escaping a function counts as
// its error. Used for one race, then dropped.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/common/containers/singleflight/panic.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"

namespace torvane::picker {

template <typename T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  // A picker whose context is a child of parent that ends after timeout; functions given to Race
  // are expected to use that context.
  static std::pair<std::shared_ptr<Picker>, ContextPtr> WithTimeout(ContextPtr parent,
                                                                    Duration timeout) {
    auto [ctx, cancel] = torvane::WithTimeout(std::move(parent), timeout);
    std::shared_ptr<Picker> p(new Picker(ctx, std::move(cancel)));
    return {p, ctx};
  }

  // Starts fn() -> torvane::Result<T> on a task of its own. Never waits.
  void Race(std::function<torvane::Result<T>()> fn) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    torvane::StartTask("picker", [self = this->shared_from_this(), fn = std::move(fn)] {
      self->Finish([&]() -> torvane::Result<T> {
        try {
          return fn();
        } catch (...) {
          return singleflight::ErrorFromException(std::current_exception());
        }
      }());
    });
  }

  // Waits for every function started so far, cancels the context, and gives the first
  // success's value (T{} when none succeeded).
  T Wait() {
    {
      std::unique_lock lk(mu_);
      idle_.wait(lk, [this] { return running_ == 0; });
    }
    Close();
    std::lock_guard lk(mu_);
    return result_;
  }

  // The first error any function returned, also when another one succeeded.
  torvane::Error Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Cancels the context if nothing has yet.
  void Close() {
    CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      cancel = std::move(cancel_);
      cancel_ = nullptr;
    }
    if (cancel) cancel();
  }

 private:
  Picker(ContextPtr ctx, CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  void Finish(torvane::Result<T> r) {
    bool won = false;
    {
      std::lock_guard lk(mu_);
      if (r.ok()) {
        if (!decided_) {
          decided_ = true;
          won = true;
          result_ = std::move(*r);
        }
      } else if (!err_) {
        err_ = r.error();
      }
    }
    if (won) Close();
    std::lock_guard lk(mu_);
    if (--running_ == 0) idle_.notify_all();
  }

  ContextPtr ctx_;
  mutable std::mutex mu_;
  CondVar idle_;
  CancelFunc cancel_;
  int64_t running_ = 0;
  bool decided_ = false;
  T result_{};
  torvane::Error err_;
};

}  // namespace torvane::picker
