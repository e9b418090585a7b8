#pragma once
// The stack's own congestion controller: NewReno as RFC 9002 section 7 gives it (slow start,
// congestion avoidance, one reduction per loss event, the minimum window after persistent
// congestion), with a pacer that spreads the window over the smoothed RTT. Connections start
// with it; SetCongestionControl replaces it.
#include "core/transport/quic/congestion/congestion.h"

namespace torvane::transport::quic {

class NewReno final : public congestion::CongestionControl {
 public:
  using ByteCount = congestion::ByteCount;
  using PacketNumber = congestion::PacketNumber;

  explicit NewReno(ByteCount max_datagram_size = 1252);

  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < cwnd_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }
  bool HasPacingBudget(TimePoint now) override;
  bool InRecovery() override {
    return largest_acked_ != congestion::kInvalidPacketNumber && largest_acked_ <= recovery_pn_;
  }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber number, ByteCount lostBytes,
                         ByteCount priorInFlight) override;
  void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                     TimePoint eventTime) override;
  void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override;
  void OnRetransmissionTimeout(bool packetsRetransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const congestion::RTTStats* stats) override { rtt_ = stats; }
  TimePoint TimeUntilSend(ByteCount bytesInFlight) override;

 private:
  // Bytes per second the pacer lets out: 5/4 of the window per smoothed RTT.
  uint64_t PacingRate() const;
  ByteCount Budget(TimePoint now) const;
  ByteCount MaxBurst() const;
  ByteCount MinWindow() const { return 2 * mds_; }

  const congestion::RTTStats* rtt_ = nullptr;
  ByteCount mds_;
  ByteCount cwnd_;
  ByteCount ssthresh_ = congestion::kMaxByteCount;
  ByteCount acked_in_avoidance_ = 0;
  PacketNumber largest_sent_ = congestion::kInvalidPacketNumber;
  PacketNumber largest_acked_ = congestion::kInvalidPacketNumber;
  PacketNumber recovery_pn_ = congestion::kInvalidPacketNumber;  // largest sent at the last cut
  // Pacer
  ByteCount budget_at_last_sent_ = 0;
  TimePoint last_sent_{};
};

}  // namespace torvane::transport::quic
