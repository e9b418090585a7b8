#pragma once
// `Observable`: fans the items of one source channel out to any number of subscribers. One
// dispatch task reads the source and offers each item to every subscriber's queue of 200 items.
// A subscriber that does not keep up loses items (its queue is full) instead of stalling the
// dispatcher, the producers or UnSubscribe. When the source closes, every subscriber's queue is
// closed and the observable refuses new subscriptions.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"

namespace torvane::observable {

// "observable is closed"
extern const Error ErrObservableClosed;

inline constexpr size_t kSubscriberBuffer = 200;

// The receiving end handed to a reader: receive until it yields nullopt (closed).
template <typename T>
using Subscription = std::shared_ptr<Chan<T>>;

// One subscriber's queue.
template <typename T>
class Subscriber {
 public:
  Subscriber() : out_(std::make_shared<Chan<T>>(kSubscriberBuffer)) {}
  // Offers item without waiting; false when the queue is full (the item is dropped) or closed.
  bool Emit(const T& item) { return out_->TrySend(item); }
  const Subscription<T>& Out() const { return out_; }
  // Closes the queue; items already queued stay receivable. Idempotent.
  void Close() { out_->Close(); }

 private:
  Subscription<T> out_;
};

template <typename T>
class Observable {
 public:
  // Starts the dispatch task over source.
  explicit Observable(std::shared_ptr<Chan<T>> source) : state_(std::make_shared<State>()) {
    StartTask("observable",
              [state = state_, source = std::move(source)] { Dispatch(*state, *source); });
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // A new subscription, or ErrObservableClosed once the source has ended.
  Result<Subscription<T>> Subscribe() {
    std::lock_guard lock(state_->mu);
    if (state_->done) return ErrObservableClosed;
    Subscriber<T> sub;
    Subscription<T> out = sub.Out();
    state_->listeners.emplace(out.get(), std::move(sub));
    return out;
  }

  // Removes the subscription and closes its queue; unknown ones are ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    std::lock_guard lock(state_->mu);
    auto it = state_->listeners.find(sub.get());
    if (it == state_->listeners.end()) return;
    it->second.Close();
    state_->listeners.erase(it);
  }

  // Fires once the source has ended and every subscriber is closed.
  const std::shared_ptr<Signal>& Stopped() const { return state_->stopped; }

 private:
  struct State {
    std::mutex mu;
    std::map<const Chan<T>*, Subscriber<T>> listeners;
    bool done = false;
    std::shared_ptr<Signal> stopped = std::make_shared<Signal>();
  };

  static void Dispatch(State& state, Chan<T>& source) {
    while (std::optional<T> item = source.Recv()) {
      std::lock_guard lock(state.mu);
      for (auto& [key, sub] : state.listeners) sub.Emit(*item);
    }
    std::lock_guard lock(state.mu);
    state.done = true;
    for (auto& [key, sub] : state.listeners) sub.Close();
    state.listeners.clear();
    state.stopped->Fire();
  }

  std::shared_ptr<State> state_;
};

}  // namespace torvane::observable
