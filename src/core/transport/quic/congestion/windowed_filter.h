#pragma once
// The best, second-best and third-best samples over a window of time (or of rounds): a
// windowed maximum in constant space, as BBR keeps its bandwidth and ACK-height estimates.
// The comparator gives -1, 0 or 1; a sample that compares at least equal to the best resets
// all three, so equal samples refresh the best's time. An empty filter is recognised either by
// a best time of zero or by a best sample that equals the zero sample, as the owner chooses.
#include <array>
#include <cstdint>
#include <type_traits>

namespace torvane::transport::quic::congestion {

template <typename V>
struct MaxFilter {
  int operator()(const V& a, const V& b) const { return a > b ? 1 : (a < b ? -1 : 0); }
};

enum class FilterEmptyWhen { kBestTimeIsZero, kBestSampleIsZero };

template <typename V, typename T, typename Compare = MaxFilter<V>>
class WindowedFilter {
 public:
  struct Entry {
    V sample{};
    T time{};
  };

  WindowedFilter(T windowLength, FilterEmptyWhen empty, Compare compare = Compare{})
      : windowLength_(windowLength), empty_(empty), compare_(compare) {}

  void Update(V sample, T time) {
    auto& e = estimates_;
    bool isEmpty = empty_ == FilterEmptyWhen::kBestTimeIsZero ? e[0].time == T{}
                                                              : compare_(e[0].sample, V{}) == 0;
    if (isEmpty || compare_(sample, e[0].sample) >= 0 || Since(time, e[2].time) > windowLength_) {
      Reset(sample, time);
      return;
    }
    if (compare_(sample, e[1].sample) >= 0) {
      e[1] = e[2] = {sample, time};
    } else if (compare_(sample, e[2].sample) >= 0) {
      e[2] = {sample, time};
    }
    // The best has aged out: promote the others.
    if (Since(time, e[0].time) > windowLength_) {
      e[0] = e[1];
      e[1] = e[2];
      e[2] = {sample, time};
      if (Since(time, e[0].time) > windowLength_) {
        e[0] = e[1];
        e[1] = e[2];
      }
      return;
    }
    // Keep the second and third from sitting on the best's value for the whole window.
    if (compare_(e[1].sample, e[0].sample) == 0 && Since(time, e[1].time) > windowLength_ / 4) {
      e[1] = e[2] = {sample, time};
      return;
    }
    if (compare_(e[2].sample, e[1].sample) == 0 && Since(time, e[2].time) > windowLength_ / 2) {
      e[2] = {sample, time};
    }
  }

  void Reset(V sample, T time) { estimates_.fill({sample, time}); }
  void Clear() { estimates_.fill({}); }
  void SetWindowLength(T length) { windowLength_ = length; }

  V GetBest() const { return estimates_[0].sample; }
  V GetSecondBest() const { return estimates_[1].sample; }
  V GetThirdBest() const { return estimates_[2].sample; }
  const Entry& BestEntry() const { return estimates_[0]; }
  const Entry& SecondEntry() const { return estimates_[1]; }
  const Entry& ThirdEntry() const { return estimates_[2]; }

 private:
  // a - b in the time type's width, wrapping like its unsigned twin.
  static T Since(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
  }

  T windowLength_;
  FilterEmptyWhen empty_;
  Compare compare_;
  std::array<Entry, 3> estimates_{};
};

}  // namespace torvane::transport::quic::congestion
