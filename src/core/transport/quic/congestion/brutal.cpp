/*
 * Turns a configured byte rate into a congestion window and a pacing rate, both divided by the
 * acknowledged share of recent packets, so loss makes it send more, not less. Congestion events
 * feed UpdateAckRate, which alone changes that share; the window and the pacer's callback pick it
 * up on their next call. Until an RTT is known the window stays at a fixed starting value.
 */
#include "core/transport/quic/congestion/brutal.h"

#include <algorithm>

#include "core/transport/quic/congestion/arith.h"

namespace torvane::transport::quic::congestion {

namespace {

constexpr ByteCount kBrutalInitialDatagramSize = 1252;
// The window before the first RTT sample.
constexpr ByteCount kBrutalInitialWindow = 10240;
constexpr double kBrutalWindowMultiplier = 1.5;
constexpr double kBrutalMinAckRate = 0.8;
// Fewer acknowledged and lost packets than this in the slots say nothing about loss.
constexpr uint64_t kBrutalMinSampleCount = 50;
// Must equal the length of pktInfoSlots_, since it is the modulus of the slot index.
constexpr int64_t kBrutalSlotCount = 5;

}  // namespace

// The pacer's callback captures `this`, so a copied or moved sender would leave its pacer reading
// the old object.
BrutalSender::BrutalSender(ByteCount bytesPerSecond)
    : bps_(bytesPerSecond),
      maxDatagramSize_(kBrutalInitialDatagramSize),
      pacer_([this] { return PacerBandwidth(); }, milliseconds(2), kBrutalInitialDatagramSize,
             10 * kBrutalInitialDatagramSize) {}

uint64_t BrutalSender::PacerBandwidth() const {
  // The rate divided by the acknowledged share: what is sent so that `bps_` arrives.
  return FloorToUint64(static_cast<double>(bps_) / ackRate_);
}

std::unique_ptr<BrutalSender> NewBrutalSender(ByteCount bytesPerSecond) {
  return std::make_unique<BrutalSender>(bytesPerSecond);
}

bool BrutalSender::CanSend(ByteCount bytesInFlight) {
  return bytesInFlight < GetCongestionWindow();
}

ByteCount BrutalSender::GetCongestionWindow() {
  Duration rtt{};
  // The larger of the two lets a sudden RTT rise widen the window before the smoothed value
  // catches up.
  if (rttStats_ != nullptr) rtt = std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT());
  if (rtt <= Duration::zero()) return kBrutalInitialWindow;
  int64_t ns = Nanos(rtt);
  double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  // At 1250000 bytes/s and 100 ms this is 125000 * 1.5 = 187500 bytes, and with a share of 0.8 it
  // is 234375.
  return FloorToInt64(static_cast<double>(bps_) * seconds * kBrutalWindowMultiplier / ackRate_);
}

bool BrutalSender::HasPacingBudget(TimePoint now) { return pacer_.Budget(now) >= maxDatagramSize_; }

void BrutalSender::OnPacketSent(TimePoint sentTime, ByteCount, PacketNumber, ByteCount bytes,
                                bool) {
  pacer_.SentPacket(sentTime, bytes);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  if (size <= 0) return;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

TimePoint BrutalSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

void BrutalSender::OnCongestionEventEx(ByteCount, TimePoint eventTime,
                                       std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  UpdateAckRate(eventTime, acked.size(), lost.size());
}

void BrutalSender::UpdateAckRate(TimePoint eventTime, uint64_t acked, uint64_t lost) {
  int64_t t = Nanos(eventTime) / 1000000000;
  // Adding the count before the second modulo keeps the index in 0..4 even for a negative second.
  PktInfo& slot = pktInfoSlots_[static_cast<size_t>((t % kBrutalSlotCount + kBrutalSlotCount) %
                                                    kBrutalSlotCount)];
  if (slot.timestamp == t) {
    slot.ackCount += acked;
    slot.lossCount += lost;
  } else {
    // Five seconds on: the slot's old counts are replaced.
    slot = {t, acked, lost};
  }
  uint64_t ackTotal = 0, lossTotal = 0;
  for (const PktInfo& s : pktInfoSlots_) {
    // Second t - 5 shares t's slot and was just overwritten, so the sums cover the current second
    // and the four before it.
    if (s.timestamp < t - kBrutalSlotCount) continue;
    ackTotal += s.ackCount;
    lossTotal += s.lossCount;
  }
  // A thin sample resets the share to 1 instead of keeping the last measured one.
  if (ackTotal + lossTotal < kBrutalMinSampleCount) {
    ackRate_ = 1;
    return;
  }
  // The floor of 0.8 caps the compensation at 1 / 0.8 = 1.25 times the rate.
  ackRate_ = std::max(kBrutalMinAckRate,
                      static_cast<double>(ackTotal) / static_cast<double>(ackTotal + lossTotal));
}

}  // namespace torvane::transport::quic::congestion
