#pragma once
// The loss-based sender: CUBIC window growth (RFC 8312, time in 1/1024 s, C = 0.4 through the
// cube and window scales) or Reno growth, hybrid slow start to leave slow start when the RTT
// rises, and the pacer at 5/4 of the window per smoothed RTT. Selected as "cubic" and
// "new_reno".
#include <cstdint>
#include <memory>

#include "core/transport/quic/congestion/congestion.h"
#include "core/transport/quic/congestion/pacer.h"

namespace torvane::transport::quic::congestion {

// The window calculator of CUBIC mode. Its formulas count in datagrams of 1280 bytes.
class Cubic {
 public:
  // Every field to zero but the number of emulated connections.
  void Reset();
  // The window after a loss at `window`; remembers the window for the next epoch.
  ByteCount CongestionWindowAfterPacketLoss(ByteCount window);
  // The window after `ackedBytes` were acknowledged at `window`.
  ByteCount CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount window, Duration minRTT,
                                     TimePoint eventTime);
  // Not limited by the window: the next acknowledgement starts a new epoch.
  void OnApplicationLimited() { epoch_ = kZeroTime; }

  TimePoint Epoch() const { return epoch_; }
  ByteCount LastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }

 private:
  float Beta() const;
  float BetaLastMax() const;
  float Alpha() const;

  int numConnections_ = 1;
  TimePoint epoch_;
  ByteCount lastMaxCongestionWindow_ = 0;
  ByteCount ackedBytesCount_ = 0;
  ByteCount estimatedTCPcongestionWindow_ = 0;
  ByteCount originPointCongestionWindow_ = 0;
  uint32_t timeToOriginPoint_ = 0;
  ByteCount lastTargetCongestionWindow_ = 0;
};

// Leaves slow start when, in a round of eight RTT samples, the smallest of them exceeds the
// minimum RTT by an eighth of it (held between 4 and 16 ms).
class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber number) { lastSentPacketNumber_ = number; }
  // An acknowledgement beyond the round's last packet ends the round.
  bool IsEndOfRound(PacketNumber ack) const { return endPacketNumber_ < ack; }
  void Restart() {
    started_ = false;
    hystartFound_ = false;
  }
  void StopRound() { started_ = false; }
  bool ShouldExitSlowStart(Duration latestRTT, Duration minRTT, ByteCount windowInPackets);
  bool Started() const { return started_; }

 private:
  PacketNumber endPacketNumber_ = 0;
  PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  Duration currentMinRTT_{};
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

class CubicSender final : public CongestionControlEx {
 public:
  CubicSender(bool reno, ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
              ByteCount initialMaxCongestionWindow);

  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override { return congestionWindow_; }
  bool HasPacingBudget(TimePoint now) override;
  bool InRecovery() override;
  bool InSlowStart() override { return congestionWindow_ < slowStartThreshold_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber number, ByteCount lostBytes,
                         ByteCount priorInFlight) override;
  void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                     TimePoint eventTime) override;
  void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber number,
                    ByteCount bytes, bool retransmittable) override;
  void OnRetransmissionTimeout(bool packetsRetransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStats* stats) override { rttStats_ = stats; }
  TimePoint TimeUntilSend(ByteCount bytesInFlight) override;
  // The per-packet operations carry the whole algorithm.
  void OnCongestionEventEx(ByteCount, TimePoint, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

  // The window per smoothed RTT in bits per second; infinite before the first RTT sample.
  Bandwidth BandwidthEstimate() const;
  // Back to the state at construction (a new path).
  void OnConnectionMigration();

  ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  const Pacer& GetPacer() const { return pacer_; }

 private:
  bool IsCongestionLimited(ByteCount priorInFlight) const;
  void MaybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, TimePoint eventTime);

  HybridSlowStart hybridSlowStart_;
  const RTTStats* rttStats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largestSentPacketNumber_ = kInvalidPacketNumber;
  PacketNumber largestAckedPacketNumber_ = kInvalidPacketNumber;
  PacketNumber largestSentAtLastCutback_ = kInvalidPacketNumber;
  bool lastCutbackExitedSlowstart_ = false;
  ByteCount congestionWindow_;
  ByteCount slowStartThreshold_ = kMaxByteCount;
  uint64_t numAckedPackets_ = 0;
  ByteCount initialCongestionWindow_;
  ByteCount initialMaxCongestionWindow_;
  ByteCount maxDatagramSize_;
};

std::unique_ptr<CubicSender> NewCubicSender(bool reno, ByteCount maxDatagramSize,
                                            ByteCount initialCongestionWindow,
                                            ByteCount initialMaxCongestionWindow);

}  // namespace torvane::transport::quic::congestion
