#pragma once
// `queue::Queue<T>`: a short first-in, first-out list guarded by a reader/writer lock. Items are
// appended at the end and taken from the front; the newest item or a copy of all can be read
// while others write. Each operation is atomic by itself, a sequence of them is not.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace torvane::queue {

template <typename T>
class Queue {
 public:
  // An empty queue with room for `capacity` items.
  explicit Queue(size_t capacity = 0) { items_.reserve(capacity); }

  // Appends the items in the given order; with none it returns at once.
  template <typename... U>
  void Put(U&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lk(lock_);
      Compact();
      (items_.emplace_back(std::forward<U>(items)), ...);
    }
  }

  // Removes and returns the oldest item; T{} when empty.
  T Pop() {
    std::unique_lock lk(lock_);
    if (head_ == items_.size()) return T{};
    // Moving the start forward keeps Pop constant time; Compact gives the room back later.
    return std::exchange(items_[head_++], T{});
  }

  // The newest item, which stays; T{} when empty.
  T Last() const {
    std::shared_lock lk(lock_);
    return head_ == items_.size() ? T{} : items_.back();
  }

  // Every item, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return std::vector<T>(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end());
  }

  int64_t Len() const {
    std::shared_lock lk(lock_);
    return static_cast<int64_t>(items_.size() - head_);
  }

 private:
  // Drops the popped prefix once it is at least half the list, before an append.
  void Compact() {
    if (head_ == 0 || head_ * 2 < items_.size()) return;
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  mutable std::shared_mutex lock_;
  std::vector<T> items_;
  size_t head_ = 0;  // index of the oldest item
};

}  // namespace torvane::queue
