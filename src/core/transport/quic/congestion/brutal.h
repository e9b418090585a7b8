#pragma once
// The fixed-rate sender: sends at a rate agreed with the server and does not take loss as a
// congestion signal; it only scales its window and pacing by the share of packets acknowledged
// over the last five seconds (held at 0.8 or more).
#include <array>
#include <memory>

#include "core/transport/quic/congestion/congestion.h"
#include "core/transport/quic/congestion/pacer.h"

namespace torvane::transport::quic::congestion {

class BrutalSender final : public EventDrivenControl {
 public:
  // bytesPerSecond: the target rate.
  explicit BrutalSender(ByteCount bytesPerSecond);

  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(TimePoint now) override;
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rttStats_ = stats; }
  TimePoint TimeUntilSend(ByteCount bytesInFlight) override;
  void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                           std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  double AckRate() const { return ackRate_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  const Pacer& GetPacer() const { return pacer_; }

 private:
  struct PktInfo {
    int64_t timestamp = 0;  // whole seconds of the event time
    uint64_t ackCount = 0;
    uint64_t lossCount = 0;
  };
  void UpdateAckRate(TimePoint eventTime, uint64_t acked, uint64_t lost);
  uint64_t PacerBandwidth() const;

  const RTTStats* rttStats_ = nullptr;
  ByteCount bps_;
  ByteCount maxDatagramSize_;
  Pacer pacer_;
  std::array<PktInfo, 5> pktInfoSlots_{};
  double ackRate_ = 1.0;
};

std::unique_ptr<BrutalSender> NewBrutalSender(ByteCount bytesPerSecond);

}  // namespace torvane::transport::quic::congestion
