/*
 * Turns running byte totals into a delivery rate for an acknowledged packet. A retransmittable
 * send stores a snapshot of the totals and of the latest acknowledgement under its number; the
 * acknowledgement subtracts that snapshot from the current totals, while a loss only counts the
 * size and discards it. Sends must therefore be recorded before their acknowledgement or loss, and
 * an unknown number yields an empty sample.
 */
#include "core/transport/quic/congestion/bandwidth_sampler.h"

#include <algorithm>

#include "core/transport/quic/congestion/arith.h"

namespace torvane::transport::quic::congestion {

bool ConnectionStates::Insert(const ConnectionStateOnSentPacket& state) {
  return stats_.emplace(state.packetNumber, state).second;
}

const ConnectionStateOnSentPacket* ConnectionStates::Get(PacketNumber number) const {
  auto it = stats_.find(number);
  return it == stats_.end() ? nullptr : &it->second;
}

bool ConnectionStates::Remove(PacketNumber number) { return stats_.erase(number) != 0; }

void BandwidthSampler::OnPacketSent(TimePoint sentTime, PacketNumber number, ByteCount bytes,
                                    ByteCount bytesInFlight, bool retransmittable) {
  lastSendPacket_ = number;
  if (!retransmittable) return;
  totalBytesSent_ = WrapAdd(totalBytesSent_, bytes);
  // From an empty pipe the interval starts at this send, not at an acknowledgement long ago.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    lastAckedPacketSentTime_ = sentTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  // A number already tracked keeps its first snapshot, although the bytes of this send are in the
  // total by now.
  if (connectionStats_.Get(number) != nullptr) return;
  connectionStats_.Insert(
      {number, sentTime, bytes, totalBytesSentAtLastAckedPacket_, lastAckedPacketSentTime_,
       lastAckedPacketAckTime_,
       SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(TimePoint ackTime, PacketNumber number) {
  const ConnectionStateOnSentPacket* found = connectionStats_.Get(number);
  if (found == nullptr) return {};
  // Copied because Remove destroys the entry that found points to.
  ConnectionStateOnSentPacket state = *found;
  connectionStats_.Remove(number);

  totalBytesAcked_ = WrapAdd(totalBytesAcked_, state.size);
  totalBytesSentAtLastAckedPacket_ = state.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = state.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  // Only a number above the last one sent when the phase was marked ends it.
  if (isAppLimited_ && number > endOfAppLimitedPhase_) isAppLimited_ = false;

  if (state.lastAckedPacketSentTime == kZeroTime || ackTime <= state.lastAckedPacketAckTime) {
    return {};
  }
  // A packet sent from an empty pipe has no send interval, so this infinite rate leaves the
  // minimum to the acknowledgement rate: a lone 1200 bytes acknowledged after 50 ms give 24,000 x
  // 8 = 192,000 bits per second.
  Bandwidth sendRate = kInfiniteBandwidth;
  if (state.sendTime > state.lastAckedPacketSentTime) {
    sendRate = RateOf(state.sendTimeState.totalBytesSent - state.totalBytesSentAtLastAckedPacket,
                      state.sendTime - state.lastAckedPacketSentTime);
  }
  Bandwidth ackRate = RateOf(totalBytesAcked_ - state.sendTimeState.totalBytesAcked,
                             ackTime - state.lastAckedPacketAckTime);
  return {std::min(sendRate, ackRate), ackTime - state.sendTime, state.sendTimeState};
}

void BandwidthSampler::OnCongestionEvent(PacketNumber number) {
  const ConnectionStateOnSentPacket* state = connectionStats_.Get(number);
  if (state == nullptr) return;
  totalBytesLost_ = WrapAdd(totalBytesLost_, state->size);
  connectionStats_.Remove(number);
}

void BandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  endOfAppLimitedPhase_ = lastSendPacket_;
}

}  // namespace torvane::transport::quic::congestion
