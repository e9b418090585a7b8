#pragma once
// The current instance of one piece of core state (the tunnel, the statistics manager, the
// listener set, the cache file, ...), behind the accessors that name "the" one. A core object
// owns its pieces and installs them here while it is the running core; it puts the previous
// ones back when it ends. A process that made no core (a unit test of one layer) gets one
// instance made at first use and kept for the whole process, as the accessors always did.
#include <atomic>
#include <memory>
#include <mutex>

namespace torvane::utils {

template <class T>
class CurrentSlot {
 public:
  using Maker = std::shared_ptr<T> (*)();
  explicit CurrentSlot(Maker make) : make_(make) {}
  CurrentSlot(const CurrentSlot&) = delete;
  CurrentSlot& operator=(const CurrentSlot&) = delete;

  // The installed instance, or the fallback (made once) when none is installed.
  std::shared_ptr<T> Get() {
    if (std::shared_ptr<T> v = current_.load(std::memory_order_acquire)) return v;
    return Fallback();
  }
  // The installed instance without making the fallback; none when nothing is installed.
  std::shared_ptr<T> Installed() const { return current_.load(std::memory_order_acquire); }
  // Installs v (none: back to the fallback) and returns what was installed before.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> v) {
    return current_.exchange(std::move(v), std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<T> Fallback() {
    std::call_once(once_, [this] { fallback_ = make_(); });
    return fallback_;
  }

  Maker make_;
  std::atomic<std::shared_ptr<T>> current_;
  std::once_flag once_;
  std::shared_ptr<T> fallback_;  // written once under once_, read after it
};

}  // namespace torvane::utils
