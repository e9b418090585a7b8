#pragma once
// Send pacing by a token budget: the budget refills at the controller's bandwidth, up to a
// burst of a few milliseconds' worth (at least ten datagrams), and each send spends its size.
// One class serves every controller here; they differ in the burst interval, the starting
// budget and datagram size, and the bandwidth function (bytes per second, read at every use).
//
// While the bandwidth is infinite (no RTT sample yet) the products saturate: the burst and the
// budget become the largest byte count, so nothing is paced, instead of overflowing.
#include <cstdint>
#include <functional>

#include "core/transport/quic/congestion/congestion.h"

namespace torvane::transport::quic::congestion {

// The datagram size a pacer works with until the stack sets one: the stack's default.
inline constexpr ByteCount kDefaultPacerDatagramSize = 1252;

class Pacer {
 public:
  // Bytes per second.
  using BandwidthFunc = std::function<uint64_t()>;

  // initialBudget < 0 starts with the largest burst.
  Pacer(BandwidthFunc bytesPerSecond, Duration burstInterval, ByteCount maxDatagramSize,
        ByteCount initialBudget = -1);

  // The budget at `now`: the largest burst before the first send.
  ByteCount Budget(TimePoint now) const;
  void SentPacket(TimePoint sentTime, ByteCount bytes);
  // When the next full-size packet may leave; kZeroTime while the budget holds one.
  TimePoint TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }

  ByteCount MaxBurstSize() const;
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  ByteCount BudgetAtLastSent() const { return budgetAtLastSent_; }

 private:
  BandwidthFunc bandwidth_;
  Duration burstInterval_;
  ByteCount budgetAtLastSent_ = 0;
  ByteCount maxDatagramSize_;
  TimePoint lastSentTime_;
};

}  // namespace torvane::transport::quic::congestion
