#pragma once
// Arithmetic of the controllers with defined results. Window and packet arithmetic keeps the
// signed 64-bit width and wraps like the unsigned types where it overflows; rates and the byte
// counts made from rates are computed exactly in 128 bits and saturate, so that an infinite
// bandwidth (before the first RTT sample) yields the largest value instead of garbage.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/transport/quic/congestion/congestion.h"

namespace torvane::transport::quic::congestion {

inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// a + b, held at kMaxByteCount.
inline ByteCount SaturatingAdd(ByteCount a, ByteCount b) {
  __int128 s = static_cast<__int128>(a) + b;
  return s > kMaxByteCount ? kMaxByteCount : static_cast<ByteCount>(s);
}

// a x b / c for non-negative a, b and positive c, exactly, held at `cap`.
inline uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c, uint64_t cap) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b / c;
  return r > cap ? cap : static_cast<uint64_t>(r);
}

// Floor of a floating-point value as a 64-bit integer, held inside the type's range (a cast
// of an out-of-range value is undefined in C++); NaN gives 0.
inline int64_t FloorToInt64(double x) {
  if (std::isnan(x)) return 0;
  x = std::floor(x);
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}
inline uint64_t FloorToUint64(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  x = std::floor(x);
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Nanoseconds of a duration, and of a time point since the clock's zero.
inline int64_t Nanos(Duration d) { return std::chrono::duration_cast<nanoseconds>(d).count(); }
inline int64_t Nanos(TimePoint t) { return Nanos(t.time_since_epoch()); }
inline TimePoint FromNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<Duration>(nanoseconds(ns)));
}

// The rate of `bytes` over `interval` as bits per second: bytes x 10^9 / ns x 8, truncating in
// that order, saturated. The interval must be positive.
inline Bandwidth RateOf(ByteCount bytes, Duration interval) {
  if (bytes <= 0) return 0;
  uint64_t perSecond =
      MulDiv(static_cast<uint64_t>(bytes), 1000000000, Nanos(interval), kInfiniteBandwidth);
  return perSecond > kInfiniteBandwidth / 8 ? kInfiniteBandwidth : perSecond * 8;
}

// The bytes that `bandwidth` (bits per second) delivers in `interval`: bw x ns / (8 x 10^9),
// saturated at kMaxByteCount; 0 for an interval that is not positive.
inline ByteCount BytesIn(Bandwidth bandwidth, Duration interval) {
  int64_t ns = Nanos(interval);
  if (ns <= 0) return 0;
  return static_cast<ByteCount>(MulDiv(bandwidth, ns, 8000000000ULL, kMaxByteCount));
}

}  // namespace torvane::transport::quic::congestion
