#pragma once
// A small pool of reusable objects (connections) that may stay queued for a limited time.
// Get takes a queued element or makes a new one; Put gives one back, or disposes of it when
// the queue is full. Elements older than the maximum age are disposed of instead of handed
// out. When the last handle goes, everything still queued is disposed of.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane::objpool {

template <typename T>
class Pool {
 public:
  using Factory = std::function<Result<T>(const ContextPtr&)>;
  using Evict = std::function<void(T)>;
  using PoolOption = std::function<void(Pool&)>;

  Pool(Factory factory, const std::vector<PoolOption>& options) : factory_(std::move(factory)) {
    for (const auto& o : options) o(*this);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    if (!evict_) return;
    for (Entry& e : queue_) evict_(std::move(e.elm));
  }

  Result<T> Get() { return GetContext(Background()); }

  Result<T> GetContext(const ContextPtr& ctx) {
    const TimePoint now = Now();
    for (;;) {
      std::optional<Entry> e;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!queue_.empty()) {
          e.emplace(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      if (!e) return factory_(ctx);
      auto age_ms = std::chrono::duration_cast<milliseconds>(now - e->time).count();
      if (maxAge_ != 0 && age_ms > maxAge_) {
        if (evict_) evict_(std::move(e->elm));
        continue;
      }
      return std::move(e->elm);
    }
  }

  void Put(T elm) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.size() < size_) {
        queue_.push_back(Entry{std::move(elm), Now()});
        return;
      }
    }
    if (evict_) evict_(std::move(elm));
  }

  static PoolOption WithEvict(Evict f) {
    return [f = std::move(f)](Pool& p) { p.evict_ = f; };
  }
  // Longest time in milliseconds that an element may stay queued; 0: no limit.
  static PoolOption WithAge(int64_t ms) {
    return [ms](Pool& p) { p.maxAge_ = ms; };
  }
  // A new, empty queue of that capacity.
  static PoolOption WithSize(size_t n) {
    return [n](Pool& p) {
      p.queue_.clear();
      p.size_ = n;
    };
  }

 private:
  struct Entry {
    T elm;
    TimePoint time;
  };
  Factory factory_;
  Evict evict_;
  int64_t maxAge_ = 0;
  size_t size_ = 10;
  std::mutex mu_;
  std::deque<Entry> queue_;
};

// The handle owners keep; dropping the last one disposes of what is queued.
template <typename T>
std::shared_ptr<Pool<T>> New(typename Pool<T>::Factory factory,
                             const std::vector<typename Pool<T>::PoolOption>& options = {}) {
  return std::make_shared<Pool<T>>(std::move(factory), options);
}

}  // namespace torvane::objpool
