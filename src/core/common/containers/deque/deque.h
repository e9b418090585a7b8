#pragma once
// `deque::Deque<T>`: a double-ended queue in one ring buffer whose capacity is 0 or a power of
// two, so that positions wrap with a mask. It doubles when full and halves when a pop leaves it
// a quarter full, never below its minimum capacity (8 unless `SetBaseCap` raises it). No
// locking: the owner serialises every call.
//
// Misuse (popping or reading an empty deque, an index out of range, a negative growth, changing
// the deque while iterating it) is a programming error and throws std::out_of_range or
// std::logic_error with the texts below.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvane::deque {

inline constexpr int64_t kMinCapacity = 8;

template <typename T>
class Deque {
 public:
  int64_t Len() const { return count_; }
  int64_t Cap() const { return static_cast<int64_t>(buf_.size()); }

  void PushBack(T item) {
    GrowIfFull();
    buf_[tail_] = std::move(item);
    tail_ = Next(tail_);
    ++count_;
  }

  void PushFront(T item) {
    GrowIfFull();
    head_ = Prev(head_);
    buf_[head_] = std::move(item);
    ++count_;
  }

  T PopFront() {
    if (count_ <= 0) throw std::out_of_range("deque: PopFront() called on empty queue");
    T item = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    --count_;
    ShrinkIfExcess();
    return item;
  }

  T PopBack() {
    if (count_ <= 0) throw std::out_of_range("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T item = std::exchange(buf_[tail_], T{});
    --count_;
    ShrinkIfExcess();
    return item;
  }

  const T& Front() const {
    if (count_ <= 0) throw std::out_of_range("deque: Front() called when empty");
    return buf_[head_];
  }

  const T& Back() const {
    if (count_ <= 0) throw std::out_of_range("deque: Back() called when empty");
    return buf_[Prev(tail_)];
  }

  const T& At(int64_t i) const {
    CheckRange(i);
    return buf_[Pos(i)];
  }

  void Set(int64_t i, T item) {
    CheckRange(i);
    buf_[Pos(i)] = std::move(item);
  }

  // Lowest index whose item satisfies pred, or -1.
  template <typename P>
  int64_t Index(P&& pred) const {
    for (int64_t i = 0; i < count_; ++i)
      if (pred(buf_[Pos(i)])) return i;
    return -1;
  }

  // Highest index whose item satisfies pred, or -1.
  template <typename P>
  int64_t RIndex(P&& pred) const {
    for (int64_t i = count_ - 1; i >= 0; --i)
      if (pred(buf_[Pos(i)])) return i;
    return -1;
  }

  // Inserts before index i (i <= 0: at the front, i >= Len: at the back), moving the fewer items.
  void Insert(int64_t i, T item) {
    if (i <= 0) return PushFront(std::move(item));
    if (i >= count_) return PushBack(std::move(item));
    if (i * 2 < count_) {
      PushFront(std::move(item));
      for (int64_t j = 0; j < i; ++j) SwapPos(Pos(j), Pos(j + 1));
    } else {
      int64_t moves = count_ - i;
      PushBack(std::move(item));
      for (int64_t j = count_ - 1; moves > 0; --j, --moves) SwapPos(Pos(j), Pos(j - 1));
    }
  }

  // Removes and returns the item at index i, moving the fewer items.
  T Remove(int64_t i) {
    CheckRange(i);
    if (i * 2 < count_) {
      for (int64_t j = i; j > 0; --j) SwapPos(Pos(j), Pos(j - 1));
      return PopFront();
    }
    for (int64_t j = i; j < count_ - 1; ++j) SwapPos(Pos(j), Pos(j + 1));
    return PopBack();
  }

  void Swap(int64_t i, int64_t j) {
    CheckRange(i);
    CheckRange(j);
    if (i != j) SwapPos(Pos(i), Pos(j));
  }

  // Positive n: the item at index n becomes the front; negative n: the last -n items do.
  void Rotate(int64_t n) {
    if (count_ < 2) return;
    n %= count_;
    if (n == 0) return;
    if (count_ == Cap()) {
      head_ = static_cast<size_t>((static_cast<int64_t>(head_) + n) & Mask());
      tail_ = head_;
      return;
    }
    for (; n > 0; --n) {
      buf_[tail_] = std::exchange(buf_[head_], T{});
      head_ = Next(head_);
      tail_ = Next(tail_);
    }
    for (; n < 0; ++n) {
      head_ = Prev(head_);
      tail_ = Prev(tail_);
      buf_[head_] = std::exchange(buf_[tail_], T{});
    }
  }

  // Empties the deque; the capacity stays.
  void Clear() {
    if (count_ == 0) return;
    for (int64_t i = 0; i < count_; ++i) buf_[Pos(i)] = T{};
    head_ = tail_ = 0;
    count_ = 0;
  }

  // Makes room for n further items without another allocation.
  void Grow(int64_t n) {
    if (n < 0) throw std::logic_error("deque.Grow: negative count");
    if (Cap() - count_ >= n) return;
    int64_t c = Cap() == 0 ? kMinCapacity : Cap();
    while (c < count_ + n) c <<= 1;
    if (count_ == 0) {
      buf_.assign(static_cast<size_t>(c), T{});
      head_ = tail_ = 0;
    } else {
      Resize(c);
    }
  }

  // The minimum capacity becomes the smallest power of two >= max(8, n); the buffer stays.
  void SetBaseCap(int64_t n) {
    int64_t c = kMinCapacity;
    while (c < n) c <<= 1;
    minCap_ = c;
  }

  // Replaces the contents with items.
  void CopyInSlice(const std::vector<T>& items) {
    const int64_t n = static_cast<int64_t>(items.size());
    if (Cap() < n) {
      int64_t c = Cap();
      if (buf_.empty()) {
        minCap_ = kMinCapacity;
        c = kMinCapacity;
      }
      while (c < n) c <<= 1;
      buf_.assign(static_cast<size_t>(c), T{});
    } else if (Cap() > n) {
      Clear();
    }
    for (int64_t i = 0; i < n; ++i) buf_[static_cast<size_t>(i)] = items[static_cast<size_t>(i)];
    head_ = 0;
    count_ = n;
    tail_ = buf_.empty() ? 0 : static_cast<size_t>(n & Mask());
  }

  // Copies items from the front into out until either runs out; gives the number copied.
  int64_t CopyOutSlice(std::vector<T>& out) const {
    int64_t n = std::min<int64_t>(count_, static_cast<int64_t>(out.size()));
    for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = buf_[Pos(i)];
    return n;
  }

  std::vector<T> AppendToSlice(std::vector<T> out) const {
    for (int64_t i = 0; i < count_; ++i) out.push_back(buf_[Pos(i)]);
    return out;
  }

  // Replaces the contents with those of src; gives the number copied.
  int64_t Copy(const Deque& src) {
    Clear();
    Grow(src.count_);
    for (int64_t i = 0; i < src.count_; ++i) buf_[static_cast<size_t>(i)] = src.buf_[src.Pos(i)];
    head_ = 0;
    count_ = src.count_;
    tail_ = buf_.empty() ? 0 : static_cast<size_t>(count_ & Mask());
    return count_;
  }

  // visit(item) -> bool from the front; `Set` is allowed meanwhile, other changes are not.
  template <typename F>
  void Iter(F&& visit) const {
    const size_t h = head_, t = tail_;
    for (int64_t i = 0; i < count_; ++i) {
      if (head_ != h || tail_ != t) throw std::logic_error("deque: modified during iteration");
      if (!visit(buf_[(h + static_cast<size_t>(i)) & static_cast<size_t>(Mask())])) return;
    }
  }

  template <typename F>
  void RIter(F&& visit) const {
    const size_t h = head_, t = tail_;
    for (int64_t i = 0; i < count_; ++i) {
      if (head_ != h || tail_ != t) throw std::logic_error("deque: modified during iteration");
      if (!visit(buf_[(t - 1 - static_cast<size_t>(i)) & static_cast<size_t>(Mask())])) return;
    }
  }

  // Removes items from the front, handing each to visit, until visit returns false (the refused
  // item is gone too); then gives back excess capacity.
  template <typename F>
  void IterPopFront(F&& visit) {
    while (count_ > 0) {
      T item = std::exchange(buf_[head_], T{});
      head_ = Next(head_);
      --count_;
      if (!visit(std::move(item))) break;
    }
    ShrinkToFit();
  }

  template <typename F>
  void IterPopBack(F&& visit) {
    while (count_ > 0) {
      tail_ = Prev(tail_);
      T item = std::exchange(buf_[tail_], T{});
      --count_;
      if (!visit(std::move(item))) break;
    }
    ShrinkToFit();
  }

 private:
  int64_t Mask() const { return Cap() - 1; }
  size_t Next(size_t p) const { return (p + 1) & static_cast<size_t>(Mask()); }
  size_t Prev(size_t p) const { return (p - 1) & static_cast<size_t>(Mask()); }
  size_t Pos(int64_t i) const {
    return (head_ + static_cast<size_t>(i)) & static_cast<size_t>(Mask());
  }
  void SwapPos(size_t a, size_t b) { std::swap(buf_[a], buf_[b]); }

  void CheckRange(int64_t i) const {
    if (i < 0 || i >= count_)
      throw std::out_of_range("deque: index out of range " + std::to_string(i) + " with length " +
                              std::to_string(count_));
  }

  void GrowIfFull() {
    if (count_ != Cap()) return;
    if (buf_.empty()) {
      if (minCap_ == 0) minCap_ = kMinCapacity;
      buf_.assign(static_cast<size_t>(minCap_), T{});
      head_ = tail_ = 0;
      return;
    }
    Resize(Cap() * 2);
  }

  void ShrinkIfExcess() {
    if (Cap() > minCap_ && count_ * 4 == Cap()) Resize(Cap() / 2);
  }

  void ShrinkToFit() {
    if (Cap() <= minCap_ || Cap() < count_ * 4) return;
    if (count_ == 0) {
      head_ = tail_ = 0;
      buf_.assign(static_cast<size_t>(minCap_), T{});
      return;
    }
    // Without a recorded minimum (sized by Grow alone) the constant minimum is the base.
    int64_t c = minCap_ == 0 ? kMinCapacity : minCap_;
    while (c < count_) c <<= 1;
    if (c < Cap()) Resize(c);
  }

  // Moves the items, in order, into a buffer of n slots.
  void Resize(int64_t n) {
    std::vector<T> nb(static_cast<size_t>(n));
    for (int64_t i = 0; i < count_; ++i) nb[static_cast<size_t>(i)] = std::move(buf_[Pos(i)]);
    buf_.swap(nb);
    head_ = 0;
    tail_ = static_cast<size_t>(count_ & (n - 1));
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  int64_t count_ = 0;
  int64_t minCap_ = 0;
};

}  // namespace torvane::deque
