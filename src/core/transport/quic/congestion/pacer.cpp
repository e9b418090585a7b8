/*
 * Meters sends with a byte budget that is stored as of the last send and extrapolated from there.
 * SentPacket reads Budget at the send time, subtracts the packet and restarts the clock, while
 * TimeUntilSend works from the stored remainder alone. The bandwidth callback is asked again in
 * each calculation, so a new rate also applies to time already elapsed since the last send.
 */
#include "core/transport/quic/congestion/pacer.h"

#include <algorithm>

#include "core/transport/quic/congestion/arith.h"

namespace torvane::transport::quic::congestion {

namespace {
constexpr uint64_t kNanosPerSecond = 1000000000;
// The longest wait TimeUntilSend reports (about 146 years): a time point that cannot overflow.
constexpr uint64_t kMaxWaitNanos = uint64_t{1} << 62;
}  // namespace

Pacer::Pacer(BandwidthFunc bytesPerSecond, Duration burstInterval, ByteCount maxDatagramSize,
             ByteCount initialBudget)
    : bandwidth_(std::move(bytesPerSecond)),
      burstInterval_(burstInterval),
      maxDatagramSize_(maxDatagramSize) {
  // Set in the body because MaxBurstSize reads maxDatagramSize_, which is declared, and so
  // initialised, after budgetAtLastSent_.
  budgetAtLastSent_ = initialBudget < 0 ? MaxBurstSize() : initialBudget;
}

ByteCount Pacer::MaxBurstSize() const {
  auto burst = static_cast<ByteCount>(
      MulDiv(bandwidth_(), Nanos(burstInterval_), kNanosPerSecond, kMaxByteCount));
  return std::max(burst, WrapMul(10, maxDatagramSize_));
}

ByteCount Pacer::Budget(TimePoint now) const {
  if (lastSentTime_ == kZeroTime) return MaxBurstSize();
  int64_t elapsed = std::max<int64_t>(0, Nanos(now - lastSentTime_));
  auto refill =
      static_cast<ByteCount>(MulDiv(bandwidth_(), elapsed, kNanosPerSecond, kMaxByteCount));
  return std::min(MaxBurstSize(), SaturatingAdd(budgetAtLastSent_, refill));
}

void Pacer::SentPacket(TimePoint sentTime, ByteCount bytes) {
  ByteCount budget = Budget(sentTime);
  // An oversized send empties the budget without leaving a debt: 12520 less 20000 becomes 0.
  budgetAtLastSent_ = budget < bytes ? 0 : budget - bytes;
  lastSentTime_ = sentTime;
}

TimePoint Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return kZeroTime;
  // A zero bandwidth is taken as one byte per second rather than divided by.
  uint64_t bandwidth = std::max<uint64_t>(1, bandwidth_());
  auto missing = static_cast<uint64_t>(maxDatagramSize_ - budgetAtLastSent_);
  // Adding bandwidth - 1 rounds the wait up, in 128 bits so the product fits: 1252 missing bytes
  // at 1250000 per second give 1001600 ns.
  unsigned __int128 wait =
      (static_cast<unsigned __int128>(missing) * kNanosPerSecond + bandwidth - 1) / bandwidth;
  if (wait > kMaxWaitNanos) wait = kMaxWaitNanos;
  auto ns = std::max<int64_t>(static_cast<int64_t>(wait), Nanos(milliseconds(1)));
  return lastSentTime_ + std::chrono::duration_cast<Duration>(nanoseconds(ns));
}

}  // namespace torvane::transport::quic::congestion
