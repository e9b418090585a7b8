#pragma once
// `Callback`: a registry of functions of one argument that a producer fires with a value, so
// that one part of the core reacts to another's events without holding a reference to it. Each
// Emit runs every registered function on a task of its own and does not wait for them.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/common/runtime/error.h"
#include "core/common/runtime/task.h"

namespace torvane::utils {

// Removes one registered function; closing twice is harmless.
class CallbackCloser {
 public:
  explicit CallbackCloser(std::function<void()> remove) : remove_(std::move(remove)) {}
  Error Close() {
    std::call_once(once_, [this] { remove_(); });
    return {};
  }

 private:
  std::function<void()> remove_;
  std::once_flag once_;
};
using CallbackCloserPtr = std::shared_ptr<CallbackCloser>;

template <typename T>
class Callback {
 public:
  using Func = std::function<void(T)>;

  // Adds fn at the end; the closer removes it again.
  CallbackCloserPtr Register(Func fn) {
    std::unique_lock lock(state_->mu);
    auto it = state_->list.insert(state_->list.end(), std::make_shared<Func>(std::move(fn)));
    std::weak_ptr<State> weak = state_;
    return std::make_shared<CallbackCloser>([weak, it] {
      if (auto state = weak.lock()) {
        std::unique_lock lock(state->mu);
        state->list.erase(it);
      }
    });
  }

  // Starts every registered function with value, each on its own task, in registration order.
  void Emit(const T& value) {
    std::shared_lock lock(state_->mu);
    for (const auto& fn : state_->list) StartTask("callback", [fn, value] { (*fn)(value); });
  }

 private:
  struct State {
    std::shared_mutex mu;
    std::list<std::shared_ptr<Func>> list;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace torvane::utils
