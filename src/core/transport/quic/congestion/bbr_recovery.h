#pragma once
// What both BBR senders share: their modes and the loss-recovery window. Recovery starts on an
// acknowledgement event with losses (conservation: the window holds what is in flight), moves to
// growth at the next round start (the window also grows by what is acknowledged), and ends on a
// loss-free acknowledgement of a packet sent after the last loss.
#include <algorithm>

#include "core/transport/quic/congestion/arith.h"
#include "core/transport/quic/congestion/congestion.h"

namespace torvane::transport::quic::congestion {

enum class BBRMode { kStartup = 0, kDrain = 1, kProbeBW = 2, kProbeRTT = 3 };
enum class BBRRecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

class BBRRecovery {
 public:
  explicit BBRRecovery(ByteCount window = 0) : window_(window) {}

  bool InRecovery() const { return state_ != BBRRecoveryState::kNotInRecovery; }
  BBRRecoveryState State() const { return state_; }
  ByteCount Window() const { return window_; }

  // One acknowledgement event whose last acknowledged packet is lastAcked; entering recovery
  // ends the current round with the packets sent so far.
  void Update(PacketNumber lastAcked, bool hasLosses, bool isRoundStart, PacketNumber lastSent,
              PacketNumber& currentRoundTripEnd) {
    if (hasLosses) endRecoveryAt_ = lastSent;
    switch (state_) {
      case BBRRecoveryState::kNotInRecovery:
        if (hasLosses) {
          state_ = BBRRecoveryState::kConservation;
          window_ = 0;
          currentRoundTripEnd = lastSent;
        }
        break;
      case BBRRecoveryState::kConservation:
        if (isRoundStart) state_ = BBRRecoveryState::kGrowth;
        [[fallthrough]];
      case BBRRecoveryState::kGrowth:
        if (!hasLosses && lastAcked > endRecoveryAt_) state_ = BBRRecoveryState::kNotInRecovery;
        break;
    }
  }

  // The window after an event, while in recovery.
  void CalculateWindow(ByteCount bytesInFlight, ByteCount acked, ByteCount lost,
                       ByteCount minWindow, ByteCount maxDatagramSize) {
    if (!InRecovery()) return;
    if (window_ == 0) {
      window_ = SaturatingAdd(bytesInFlight, acked);
    } else {
      window_ = window_ >= lost ? window_ - lost : maxDatagramSize;
      if (state_ == BBRRecoveryState::kGrowth) window_ = SaturatingAdd(window_, acked);
      window_ = std::max(window_, SaturatingAdd(bytesInFlight, acked));
    }
    window_ = std::max(window_, minWindow);
  }

  void ClampWindow(ByteCount lo, ByteCount hi) { window_ = std::max(lo, std::min(window_, hi)); }

 private:
  BBRRecoveryState state_ = BBRRecoveryState::kNotInRecovery;
  PacketNumber endRecoveryAt_ = kInvalidPacketNumber;
  ByteCount window_;
};

}  // namespace torvane::transport::quic::congestion
