#pragma once
// A growable ring of elements: push at the back, pop at the front, index from the front. It
// doubles when full. Reading an empty ring or past its length is a programming error and
// aborts.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace torvane::transport::quic::congestion::v2 {

template <typename T>
class RingBuffer {
 public:
  void Init(size_t n) {
    ring_.assign(n, T{});
    headPos_ = tailPos_ = 0;
    full_ = false;
  }
  size_t Len() const {
    if (full_) return ring_.size();
    return tailPos_ >= headPos_ ? tailPos_ - headPos_ : tailPos_ + ring_.size() - headPos_;
  }
  bool Empty() const { return !full_ && headPos_ == tailPos_; }
  size_t Slots() const { return ring_.size(); }
  size_t HeadPos() const { return headPos_; }
  size_t TailPos() const { return tailPos_; }

  void PushBack(T value) {
    if (full_ || ring_.empty()) Grow();
    ring_[tailPos_] = std::move(value);
    tailPos_ = (tailPos_ + 1) % ring_.size();
    if (tailPos_ == headPos_) full_ = true;
  }
  T PopFront() {
    Check(!Empty(), "PopFront on an empty ring");
    T value = std::move(ring_[headPos_]);
    ring_[headPos_] = T{};
    headPos_ = (headPos_ + 1) % ring_.size();
    full_ = false;
    return value;
  }
  T& Front() {
    Check(!Empty(), "Front on an empty ring");
    return ring_[headPos_];
  }
  T& Back() {
    Check(!Empty(), "Back on an empty ring");
    return Offset(Len() - 1);
  }
  T& Offset(size_t i) {
    Check(i < Len(), "Offset beyond the ring's length");
    return ring_[(headPos_ + i) % ring_.size()];
  }
  const T& Offset(size_t i) const { return const_cast<RingBuffer*>(this)->Offset(i); }
  void Clear() {
    for (T& v : ring_) v = T{};
    headPos_ = tailPos_ = 0;
    full_ = false;
  }

 private:
  static void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "congestion ring buffer: %s\n", what);
    std::abort();
  }
  // Doubles the slots (one when there were none), the elements in order from the front.
  void Grow() {
    size_t old = ring_.size();
    std::vector<T> next(old == 0 ? 1 : old * 2);
    size_t j = 0;
    for (size_t i = headPos_; i < old; i++) next[j++] = std::move(ring_[i]);
    for (size_t i = 0; i < headPos_; i++) next[j++] = std::move(ring_[i]);
    ring_ = std::move(next);
    headPos_ = 0;
    tailPos_ = old;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t headPos_ = 0;
  size_t tailPos_ = 0;
  bool full_ = false;
};

}  // namespace torvane::transport::quic::congestion::v2
