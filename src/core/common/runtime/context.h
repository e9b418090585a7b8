#pragma once
// Contexts carry cancellation, a deadline and values to every dial, resolve and request.
// A context ends once: by its cancel function, by its deadline, or when its parent ends; `Err`
// then says why ("context canceled" or "context deadline exceeded"). After-functions registered
// with `AfterFunc` run on a task of their own when the context ends.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane {

class Signal;  // one-shot event, see core/common/runtime/signal.h

class Context {
 public:
  virtual ~Context() = default;
  // The deadline, when this context or an ancestor has one.
  virtual std::optional<TimePoint> Deadline() const = 0;
  // Fires when the context ends; can be waited on and used in Select.
  virtual const std::shared_ptr<Signal>& Done() const = 0;
  // No error while live; errors::Canceled or errors::DeadlineExceeded once ended (or the cause
  // given to the cancel function).
  virtual Error Err() const = 0;
  // The value stored under key by WithValue in this context or an ancestor; empty when none.
  virtual std::any Value(const void* key) const = 0;
};

using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

// The root context: never ends, no deadline, no values.
ContextPtr Background();

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
// Like WithCancel; the cancel function takes the error that Err reports (Canceled when empty).
std::pair<ContextPtr, std::function<void(Error)>> WithCancelCause(ContextPtr parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, TimePoint deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Duration timeout);
ContextPtr WithValue(ContextPtr parent, const void* key, std::any value);
// A context that carries parent's values but never ends with it.
ContextPtr WithoutCancel(ContextPtr parent);

// Runs fn once on its own task when ctx ends (at once if it has ended). The returned stop
// function unregisters fn; it returns true when it stopped fn before fn was started.
std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn);

}  // namespace torvane
