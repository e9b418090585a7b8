#pragma once
// The delivery-rate sampler of the first BBR sender: for every acknowledged packet, the rate
// at which bytes were sent and acknowledged between the acknowledgement of the packet before
// it and its own, from the totals recorded when it was sent. States are kept per packet number
// until the packet is acknowledged or lost.
#include <unordered_map>

#include "core/transport/quic/congestion/congestion.h"

namespace torvane::transport::quic::congestion {

// The sampler's totals as of one packet's send.
struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = kInvalidPacketNumber;
  TimePoint sendTime;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  TimePoint lastAckedPacketSentTime;
  TimePoint lastAckedPacketAckTime;
  SendTimeState sendTimeState;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = Duration::max();
  SendTimeState stateAtSend;
};

// The states of the packets in flight by packet number.
class ConnectionStates {
 public:
  // False when the packet number is present already.
  bool Insert(const ConnectionStateOnSentPacket& state);
  const ConnectionStateOnSentPacket* Get(PacketNumber number) const;
  bool Remove(PacketNumber number);
  size_t Size() const { return stats_.size(); }

 private:
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> stats_;
};

class BandwidthSampler {
 public:
  void OnPacketSent(TimePoint sentTime, PacketNumber number, ByteCount bytes,
                    ByteCount bytesInFlight, bool retransmittable);
  // The sample of one acknowledged packet; invalid when its state is gone or no interval lies
  // before it. The state is removed.
  BandwidthSample OnPacketAcked(TimePoint ackTime, PacketNumber number);
  // A lost packet: its state goes and its size counts as lost.
  void OnCongestionEvent(PacketNumber number);
  // The sender has nothing to send: samples until the last packet sent is acknowledged are
  // application-limited.
  void OnAppLimited();

  bool IsAppLimited() const { return isAppLimited_; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesSent() const { return totalBytesSent_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  size_t TrackedPackets() const { return connectionStats_.Size(); }

 private:
  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  TimePoint lastAckedPacketSentTime_;
  TimePoint lastAckedPacketAckTime_;
  PacketNumber lastSendPacket_ = kInvalidPacketNumber;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = kInvalidPacketNumber;
  ConnectionStates connectionStats_;
};

}  // namespace torvane::transport::quic::congestion
