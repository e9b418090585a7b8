#pragma once
// The congestion controller of a QUIC connection, as the stack drives it: the stack owns loss
// detection, the RTT estimate and the bytes in flight; the controller owns the window and the
// pacing of sends. Every controller of this folder implements `CongestionControl`; the ones
// that want a whole acknowledgement or loss event at once also implement
// `CongestionControlEx`. README.md in this folder gives the order in which the stack calls
// the operations.
//
// The types are plain so that the controllers stand apart from the stack's internals: packet
// numbers and byte counts are signed 64-bit integers, times are the runtime's monotonic clock
// (`TimePoint`; the zero time point means "not set"), bandwidths are unsigned 64-bit bits
// per second.
#include <cstdint>
#include <limits>
#include <span>

#include "core/common/runtime/time.h"
#include "core/transport/quic/congestion/rtt_stats.h"

namespace torvane::transport::quic::congestion {

using PacketNumber = int64_t;
using ByteCount = int64_t;
// Bits per second.
using Bandwidth = uint64_t;

inline constexpr PacketNumber kInvalidPacketNumber = -1;
// The largest byte count a controller works with (2^62 - 1): sums of two stay positive.
inline constexpr ByteCount kMaxByteCount = (int64_t{1} << 62) - 1;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
// The zero time point: "not set" in the controllers' records, "send now" from TimeUntilSend.
inline constexpr TimePoint kZeroTime{};

// One packet newly acknowledged by an ACK frame.
struct AckedPacketInfo {
  PacketNumber packetNumber = kInvalidPacketNumber;
  ByteCount bytesAcked = 0;
  // When the acknowledgement arrived.
  TimePoint receivedTime;
};

// One packet declared lost (by packet or time threshold, RFC 9002 section 6.1).
struct LostPacketInfo {
  PacketNumber packetNumber = kInvalidPacketNumber;
  ByteCount bytesLost = 0;
};

// The operations every controller answers, in their fixed slot order. All are called from
// the task that drives the connection, under the connection's congestion lock; a controller
// holds no lock of its own and serves one connection.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;

  // May a new ack-eliciting packet be sent with this many bytes in flight?
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  // The window in bytes (also reported in the connection's statistics).
  virtual ByteCount GetCongestionWindow() = 0;
  // Pacing: may a full-size packet leave at `now`? When not, the stack waits until
  // TimeUntilSend.
  virtual bool HasPacingBudget(TimePoint now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  // After every new RTT sample (the RTT statistics are already updated).
  virtual void MaybeExitSlowStart() = 0;
  // One lost packet; priorInFlight is the bytes in flight before the event removed anything.
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lostBytes,
                                 ByteCount priorInFlight) = 0;
  // One newly acknowledged packet.
  virtual void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                             TimePoint eventTime) = 0;
  // Every packet sent. bytesInFlight is the count before this packet; retransmittable is true
  // for ack-eliciting packets (the only ones counted in flight and reported acked or lost).
  virtual void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number,
                            ByteCount bytes, bool retransmittable) = 0;
  // Persistent congestion (RFC 9002 section 7.6); packetsRetransmitted is true when the
  // period held ack-eliciting packets that are now resent.
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  // The largest datagram changed: raised by path MTU discovery, lowered when a probe size
  // was black-holed.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The connection's RTT statistics; the object outlives the controller.
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  // Pacing: when the next packet may leave; kZeroTime means at once.
  virtual TimePoint TimeUntilSend(ByteCount bytesInFlight) = 0;
};

// A controller that takes each acknowledgement or loss event whole. The stack calls
// OnCongestionEventEx once per event, after the per-packet operations above; both lists are in
// ascending packet-number order and either may be empty (a loss found by the loss timer has no
// acknowledged packets).
class CongestionControlEx : public CongestionControl {
 public:
  virtual void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
};

// A controller driven by whole events alone: the per-packet acknowledgement and loss slots,
// the slow-start check and persistent congestion do nothing.
class EventDrivenControl : public CongestionControlEx {
 public:
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnRetransmissionTimeout(bool) override {}
};

}  // namespace torvane::transport::quic::congestion
