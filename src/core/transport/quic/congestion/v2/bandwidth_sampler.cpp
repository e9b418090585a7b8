/*
 * Turns acknowledgements and losses into bandwidth, RTT and inflight samples. OnPacketSent
 * snapshots the running totals for a retransmittable packet, OnPacketAcknowledged sets that
 * snapshot against the totals at acknowledgement, and OnCongestionEvent folds a batch of such
 * samples into one result. OnAckEventEnd then hands the newly acknowledged bytes to
 * MaxAckHeightTracker, which measures how far they outrun the bandwidth. With overestimate
 * avoidance on, the start of an aggregation epoch also supplies the A0 points for later ack rates.
 * Totals are updated before a sample reads them, so the order of statements matters.
 */
#include "core/transport/quic/congestion/v2/bandwidth_sampler.h"

#include <algorithm>

#include "core/transport/quic/congestion/arith.h"

namespace torvane::transport::quic::congestion::v2 {

// Acknowledgements with equal times merge into one point that takes the newest total. A later time
// shifts the newest point into slot 0; an earlier time only lowers the newest one. Updates (10 ms,
// 1000), (10 ms, 2200) and (15 ms, 3400) leave (10 ms, 2200) in slot 0 and (15 ms, 3400) in slot
// 1.
void RecentAckPoints::Update(TimePoint ackTime, ByteCount totalBytesAcked) {
  if (ackTime < ackPoints_[1].ackTime) {
    ackPoints_[1].ackTime = ackTime;
  } else if (ackTime > ackPoints_[1].ackTime) {
    ackPoints_[0] = ackPoints_[1];
    ackPoints_[1].ackTime = ackTime;
  }
  ackPoints_[1].totalBytesAcked = totalBytesAcked;
}

const AckPoint& RecentAckPoints::LessRecentPoint() const {
  // A zero total in slot 0 is read as "no older point", so the newest point stands in.
  return ackPoints_[0].totalBytesAcked != 0 ? ackPoints_[0] : ackPoints_[1];
}

void MaxAckHeightTracker::StartEpoch(TimePoint ackTime, ByteCount bytesAcked,
                                     PacketNumber lastSent) {
  aggregationEpochBytes_ = bytesAcked;
  aggregationEpochStartTime_ = ackTime;
  lastSentPacketNumberBeforeEpoch_ = lastSent;
  numAckAggregationEpochs_++;
}

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool isNewMaxBandwidth,
                                      RoundTripCount roundTripCount,
                                      PacketNumber lastSentPacketNumber,
                                      PacketNumber lastAckedPacketNumber, TimePoint ackTime,
                                      ByteCount bytesAcked) {
  // Returns 0 when this acknowledgement opened a new epoch, which OnAckEventEnd takes as the
  // signal to store an A0 candidate.
  if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
    // What earlier epochs held in excess is measured again against the new bandwidth.
    std::array<ExtraAckedEvent, 3> saved = {maxAckHeightFilter_.GetBest(),
                                            maxAckHeightFilter_.GetSecondBest(),
                                            maxAckHeightFilter_.GetThirdBest()};
    maxAckHeightFilter_.Clear();
    for (ExtraAckedEvent e : saved) {
      // The recorded epoch length stays fixed, so a higher bandwidth shrinks the excess: 15000
      // bytes against 10000 expected become an excess of 3000 once 12000 are expected. Events left
      // without excess are dropped.
      ByteCount expected = BytesIn(bandwidth, e.timeDelta);
      if (e.bytesAcked > expected) {
        e.extraAcked = e.bytesAcked - expected;
        maxAckHeightFilter_.Update(e, e.round);
      }
    }
  }
  // With the option on, an acknowledgement for a packet sent after the epoch began ends that
  // epoch, so it cannot run on over many round trips.
  bool forceNewEpoch = startNewAggregationEpochAfterFullRound_ &&
                       lastSentPacketNumberBeforeEpoch_ != kInvalidPacketNumber &&
                       lastAckedPacketNumber != kInvalidPacketNumber &&
                       lastAckedPacketNumber > lastSentPacketNumberBeforeEpoch_;
  if (aggregationEpochStartTime_ == kZeroTime || forceNewEpoch) {
    StartEpoch(ackTime, bytesAcked, lastSentPacketNumber);
    return 0;
  }
  Duration aggregationDelta = ackTime - aggregationEpochStartTime_;
  ByteCount expected = BytesIn(bandwidth, aggregationDelta);
  // The check uses the bytes held before this acknowledgement. With 12000 bytes held and 10000
  // expected, threshold 1.0 lets the epoch go on, and 3000 new bytes give an excess of 5000;
  // threshold 2.0 sets the limit at 20000 and ends it.
  if (aggregationEpochBytes_ <=
      FloorToInt64(static_cast<double>(expected) * ackAggregationBandwidthThreshold_)) {
    // Acknowledgements arrive no faster than the bandwidth: a new epoch.
    StartEpoch(ackTime, bytesAcked, lastSentPacketNumber);
    return 0;
  }
  aggregationEpochBytes_ = WrapAdd(aggregationEpochBytes_, bytesAcked);
  ByteCount extra = aggregationEpochBytes_ - expected;
  ExtraAckedEvent e;
  e.extraAcked = extra;
  e.bytesAcked = aggregationEpochBytes_;
  e.timeDelta = aggregationDelta;
  e.round = 0;
  maxAckHeightFilter_.Update(e, roundTripCount);
  return extra;
}

BandwidthSampler::BandwidthSampler(RoundTripCount maxAckHeightTrackerWindowLength)
    : maxAckHeightTracker_(maxAckHeightTrackerWindowLength) {
  a0Candidates_.Init(256);
}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  // At 2.0 an epoch survives only while its bytes exceed twice the expected amount, so epochs end
  // sooner and supply A0 candidates more often.
  maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void BandwidthSampler::OnPacketSent(TimePoint sentTime, PacketNumber number, ByteCount bytes,
                                    ByteCount bytesInFlight, bool retransmittable) {
  // Recorded even for packets that are not retransmittable, because OnAppLimited and the
  // aggregation epochs use this number as their mark.
  lastSentPacket_ = number;
  if (!retransmittable) return;
  // Added before the snapshot below, so a packet's own bytes count in its totalBytesSent.
  totalBytesSent_ = WrapAdd(totalBytesSent_, bytes);
  // From an empty pipe the interval starts at this send, not at an acknowledgement long ago.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      // Points from before the idle gap would stretch later ack intervals across it, so both
      // collections restart from this send.
      recentAckPoints_.Clear();
      recentAckPoints_.Update(sentTime, totalBytesAcked_);
      a0Candidates_.Clear();
      a0Candidates_.PushBack(recentAckPoints_.MostRecentPoint());
    }
    // The reference send is now this packet itself, so its own send interval is empty and it will
    // be judged by its ack rate alone.
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    lastAckedPacketSentTime_ = sentTime;
  }
  // An old or repeated number is refused and ignored.
  connectionStateMap_.Emplace(
      number, ConnectionStateOnSentPacket{
                  sentTime, bytes, totalBytesSentAtLastAckedPacket_, lastAckedPacketSentTime_,
                  lastAckedPacketAckTime_,
                  SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_,
                                totalBytesLost_, WrapAdd(bytesInFlight, bytes)}});
}

// Measures a send rate and an ack rate for the packet and reports the lower. An unknown number
// gives an invalid sample and leaves the byte totals alone, although lastAckedPacket_ has already
// moved.
BandwidthSampler::Sample BandwidthSampler::OnPacketAcknowledged(TimePoint ackTime,
                                                                PacketNumber number) {
  lastAckedPacket_ = number;
  ConnectionStateOnSentPacket* found = connectionStateMap_.GetEntry(number);
  if (found == nullptr) return {};
  const ConnectionStateOnSentPacket& sent = *found;
  totalBytesAcked_ = WrapAdd(totalBytesAcked_, sent.size);
  // Packets sent from now on measure their send rate from this packet's send, so its total and
  // time become the new reference.
  totalBytesSentAtLastAckedPacket_ = sent.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = sent.sentTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) recentAckPoints_.Update(ackTime, totalBytesAcked_);
  // The phase ends with an acknowledgement beyond the packet that was last sent when it was
  // declared; that packet itself does not end it.
  if (isAppLimited_ &&
      (endOfAppLimitedPhase_ == kInvalidPacketNumber || endOfAppLimitedPhase_ < number)) {
    isAppLimited_ = false;
  }
  // A zero time means the packet had no reference when it was sent. No rate can be formed, but the
  // totals above already include it.
  if (sent.lastAckedPacketSentTime == kZeroTime) return {};

  Bandwidth sendRate = kInfiniteBandwidth;
  if (sent.lastAckedPacketSentTime < sent.sentTime) {
    // With 30000 bytes sent up to this packet and 10000 up to the reference packet 20 ms before
    // it, the rate is 20000 bytes over 20 ms.
    sendRate = RateOf(sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
                      sent.sentTime - sent.lastAckedPacketSentTime);
  }
  AckPoint a0;
  if (!overestimateAvoidance_ || !ChooseA0Point(sent.sendTimeState.totalBytesAcked, &a0)) {
    a0 = {sent.lastAckedPacketAckTime, sent.sendTimeState.totalBytesAcked};
  }
  // Without time elapsed since A0 there is no ack rate, and the division below would have no valid
  // interval.
  if (ackTime <= a0.ackTime) return {};
  Bandwidth ackRate = RateOf(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);
  SendTimeState state = sent.sendTimeState;
  state.isValid = true;
  // Acknowledgements bunched on the return path can inflate the ack rate, so the send rate caps
  // it.
  return {std::min(ackRate, sendRate), ackTime - sent.sentTime, sendRate, state};
}

// Relies on candidates in ascending order of totalBytesAcked and picks the last one not above the
// given total, or the front one if all are above. Candidates 1000, 5000, 9000 and a total of 6000
// stop the loop at 9000, return 5000 and drop 1000. The chosen candidate stays for later packets.
bool BandwidthSampler::ChooseA0Point(ByteCount totalBytesAcked, AckPoint* a0) {
  if (a0Candidates_.Empty()) return false;
  if (a0Candidates_.Len() == 1) {
    *a0 = a0Candidates_.Front();
    return true;
  }
  for (size_t i = 1; i < a0Candidates_.Len(); i++) {
    if (a0Candidates_.Offset(i).totalBytesAcked > totalBytesAcked) {
      *a0 = a0Candidates_.Offset(i - 1);
      for (size_t j = 0; j + 1 < i; j++) a0Candidates_.PopFront();
      return true;
    }
  }
  *a0 = a0Candidates_.Back();
  while (a0Candidates_.Len() > 1) a0Candidates_.PopFront();
  return true;
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytesLost) {
  // Counted even when the packet has no record, so the loss total covers every reported loss.
  totalBytesLost_ = WrapAdd(totalBytesLost_, bytesLost);
  ConnectionStateOnSentPacket* sent = connectionStateMap_.GetEntry(number);
  if (sent == nullptr) return {};
  SendTimeState state = sent->sendTimeState;
  state.isValid = true;
  return state;
}

void BandwidthSampler::OnPacketNeutered(PacketNumber number) {
  connectionStateMap_.Remove(number, [this](const ConnectionStateOnSentPacket& s) {
    totalBytesNeutered_ = WrapAdd(totalBytesNeutered_, s.size);
  });
}

void BandwidthSampler::OnAppLimited() {
  // A repeated call moves the end mark to the newest packet and so prolongs the phase.
  isAppLimited_ = true;
  endOfAppLimitedPhase_ = lastSentPacket_;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(
    TimePoint ackTime, std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost,
    Bandwidth maxBandwidth, Bandwidth bandwidthUpperBound, RoundTripCount roundTripCount) {
  CongestionEventSample event;
  SendTimeState lastLostPacketSendState;
  for (const LostPacketInfo& p : lost) {
    SendTimeState state = OnPacketLost(p.packetNumber, p.bytesLost);
    if (state.isValid) lastLostPacketSendState = state;
  }
  // An event with losses only carries no rate, and it leaves the aggregation epoch untouched.
  if (acked.empty()) {
    event.lastPacketSendState = lastLostPacketSendState;
    return event;
  }
  SendTimeState lastAckedPacketSendState;
  Bandwidth maxSendRate = 0;
  for (const AckedPacketInfo& p : acked) {
    Sample sample = OnPacketAcknowledged(ackTime, p.packetNumber);
    // An acknowledgement without a usable rate is skipped whole, so its RTT does not count either.
    if (!sample.stateAtSend.isValid) continue;
    lastAckedPacketSendState = sample.stateAtSend;
    if (sample.rtt != Duration::zero()) event.sampleRtt = std::min(event.sampleRtt, sample.rtt);
    if (sample.bandwidth > event.sampleMaxBandwidth) {
      event.sampleMaxBandwidth = sample.bandwidth;
      event.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
    if (sample.sendRate != kInfiniteBandwidth) maxSendRate = std::max(maxSendRate, sample.sendRate);
    // These are the bytes acknowledged between the packet's send and now, itself included.
    ByteCount inflight = totalBytesAcked_ - sample.stateAtSend.totalBytesAcked;
    event.sampleMaxInflight = std::max(event.sampleMaxInflight, inflight);
  }
  if (!lastLostPacketSendState.isValid) {
    event.lastPacketSendState = lastAckedPacketSendState;
  } else if (!lastAckedPacketSendState.isValid) {
    event.lastPacketSendState = lastLostPacketSendState;
  } else {
    // A reported loss can be newer than the newest acknowledgement; the later packet holds the
    // fresher state. Both spans must therefore end with their highest number.
    event.lastPacketSendState = lost.back().packetNumber > acked.back().packetNumber
                                    ? lastLostPacketSendState
                                    : lastAckedPacketSendState;
  }
  // Compared before maxBandwidth is raised by the same sample; afterwards the result would always
  // be false.
  bool isNewMaxBandwidth = event.sampleMaxBandwidth > maxBandwidth;
  maxBandwidth = std::max(maxBandwidth, event.sampleMaxBandwidth);
  if (limitMaxAckHeightTrackerBySendRate_) maxBandwidth = std::max(maxBandwidth, maxSendRate);
  event.extraAcked =
      OnAckEventEnd(std::min(maxBandwidth, bandwidthUpperBound), isNewMaxBandwidth, roundTripCount);
  return event;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                                          RoundTripCount roundTripCount) {
  ByteCount newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  // An event that credited no bytes must neither open nor extend an epoch.
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  ByteCount extra = maxAckHeightTracker_.Update(bandwidthEstimate, isNewMaxBandwidth,
                                                roundTripCount, lastSentPacket_, lastAckedPacket_,
                                                lastAckedPacketAckTime_, newlyAcked);
  // A new aggregation epoch began: its start is a candidate start point.
  if (overestimateAvoidance_ && extra == 0) {
    a0Candidates_.PushBack(recentAckPoints_.LessRecentPoint());
  }
  return extra;
}

}  // namespace torvane::transport::quic::congestion::v2
