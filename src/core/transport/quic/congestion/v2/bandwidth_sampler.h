/*
 * Keeps running byte totals and a record of them for each tracked packet, so that a later
 * acknowledgement can be measured against the moment of sending. A sender reports its sends
 * through OnPacketSent, passes batches of acknowledgements and losses to OnCongestionEvent, and
 * then calls RemoveObsoletePackets to release records it no longer needs. The smaller types carry
 * the data between these steps: snapshots at send, points at acknowledgement, and excess events in
 * the tracker's filter. Zero, infinite and invalid default values mean "no measurement", and
 * callers have to test for them.
 */
#pragma once
// The delivery-rate sampler of the second BBR sender. Every acknowledged packet gives a sample
// from the totals recorded when it and the packet acknowledged before it were sent; one
// congestion event folds its samples into one `CongestionEventSample`. It also tracks ACK
// aggregation (`MaxAckHeightTracker`) and, when asked, avoids overestimates by measuring from
// an earlier acknowledgement point (A0).
#include <array>
#include <span>

#include "core/transport/quic/congestion/congestion.h"
#include "core/transport/quic/congestion/v2/packet_number_queue.h"
#include "core/transport/quic/congestion/v2/ring_buffer.h"
#include "core/transport/quic/congestion/windowed_filter.h"

namespace torvane::transport::quic::congestion::v2 {

using RoundTripCount = uint64_t;

// Stands for "no RTT sample". As the largest duration it lets a plain minimum accept the first
// real sample.
inline constexpr Duration kInfiniteRTT = Duration::max();

// The sampler's totals as of one packet's send.
struct SendTimeState {
  // Stays false in a default-made state, which is how lookups of unknown packets report failure.
  bool isValid = false;
  bool isAppLimited = false;
  // Includes the packet itself, because OnPacketSent adds its bytes before it takes the snapshot.
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  // Including the packet itself.
  ByteCount bytesInFlight = 0;
};

// Holds both ends needed for the send rate (this packet and the reference packet acknowledged
// before its send) and the default start of the ack rate. When the pipe was empty at send, the
// reference is the packet itself.
struct ConnectionStateOnSentPacket {
  TimePoint sentTime;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  TimePoint lastAckedPacketSentTime;
  TimePoint lastAckedPacketAckTime;
  SendTimeState sendTimeState;
};

struct AckPoint {
  TimePoint ackTime;
  // LessRecentPoint treats zero here as an unset point.
  ByteCount totalBytesAcked = 0;
};

// The two most recent acknowledgement points.
class RecentAckPoints {
 public:
  void Update(TimePoint ackTime, ByteCount totalBytesAcked);
  void Clear() { ackPoints_ = {}; }
  const AckPoint& MostRecentPoint() const { return ackPoints_[1]; }
  const AckPoint& LessRecentPoint() const;

 private:
  // Slot 1 is the newest point and slot 0 the one before it.
  std::array<AckPoint, 2> ackPoints_{};
};

// Keeps the epoch's bytes and length beside the excess, so that the excess can be worked out again
// for a higher bandwidth.
struct ExtraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta{};
  RoundTripCount round = 0;
};

// Ranks events by excess alone; events with equal excess compare as equal whatever their length.
struct ExtraAckedCompare {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extraAcked > b.extraAcked ? 1 : (a.extraAcked < b.extraAcked ? -1 : 0);
  }
};

// The result of one congestion event.
struct CongestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  // Belongs to the sample that set sampleMaxBandwidth, not to the event as a whole.
  bool sampleIsAppLimited = false;
  // Remains kInfiniteRTT when no acknowledgement gave a sample, so check it before use.
  Duration sampleRtt = kInfiniteRTT;
  ByteCount sampleMaxInflight = 0;
  SendTimeState lastPacketSendState;
  // Zero when this event opened a new aggregation epoch or acknowledged no tracked bytes.
  ByteCount extraAcked = 0;
};

// How far acknowledgements run ahead of the bandwidth (ACK aggregation), as the largest excess
// over the filter's window of rounds.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(RoundTripCount windowLength)
      : maxAckHeightFilter_(windowLength, FilterEmptyWhen::kBestSampleIsZero) {}

  ByteCount Get() const { return maxAckHeightFilter_.GetBest().extraAcked; }
  ByteCount Update(Bandwidth bandwidth, bool isNewMaxBandwidth, RoundTripCount roundTripCount,
                   PacketNumber lastSentPacketNumber, PacketNumber lastAckedPacketNumber,
                   TimePoint ackTime, ByteCount bytesAcked);
  void SetFilterWindowLength(RoundTripCount length) { maxAckHeightFilter_.SetWindowLength(length); }
  // Replaces the filter's content with one height. The event has no bytes or duration, so a later
  // recalculation after a bandwidth increase drops it. The epoch in progress goes on.
  void Reset(ByteCount newHeight, RoundTripCount newTime) {
    ExtraAckedEvent e;
    e.extraAcked = newHeight;
    e.round = newTime;
    maxAckHeightFilter_.Reset(e, newTime);
  }
  void SetAckAggregationBandwidthThreshold(double t) { ackAggregationBandwidthThreshold_ = t; }
  void SetStartNewAggregationEpochAfterFullRound(bool v) {
    startNewAggregationEpochAfterFullRound_ = v;
  }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) { reduceExtraAckedOnBandwidthIncrease_ = v; }
  double AckAggregationBandwidthThreshold() const { return ackAggregationBandwidthThreshold_; }
  uint64_t NumAckAggregationEpochs() const { return numAckAggregationEpochs_; }

 private:
  void StartEpoch(TimePoint ackTime, ByteCount bytesAcked, PacketNumber lastSent);

  WindowedFilter<ExtraAckedEvent, RoundTripCount, ExtraAckedCompare> maxAckHeightFilter_;
  // kZeroTime means that no epoch has begun, and the next Update opens one.
  TimePoint aggregationEpochStartTime_;
  ByteCount aggregationEpochBytes_ = 0;
  // An acknowledgement above this number shows that a packet sent after the epoch's start has
  // arrived.
  PacketNumber lastSentPacketNumberBeforeEpoch_ = kInvalidPacketNumber;
  uint64_t numAckAggregationEpochs_ = 0;
  // An epoch goes on only while its bytes exceed the expected bytes times this factor.
  double ackAggregationBandwidthThreshold_ = 1.0;
  bool startNewAggregationEpochAfterFullRound_ = false;
  bool reduceExtraAckedOnBandwidthIncrease_ = false;
};

// Owns the packet records, the totals and the aggregation tracker. Nothing here locks, so calls
// for one sampler must not overlap.
class BandwidthSampler {
 public:
  explicit BandwidthSampler(RoundTripCount maxAckHeightTrackerWindowLength);

  // bytesInFlight is the amount before this packet; the snapshot adds the packet's own bytes. Zero
  // therefore means that the pipe was empty.
  void OnPacketSent(TimePoint sentTime, PacketNumber number, ByteCount bytes,
                    ByteCount bytesInFlight, bool retransmittable);
  // maxBandwidth is the caller's best estimate before this event. The tracker compares deliveries
  // with that value or a higher one from this event, capped by bandwidthUpperBound.
  CongestionEventSample OnCongestionEvent(TimePoint ackTime, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost,
                                          Bandwidth maxBandwidth, Bandwidth bandwidthUpperBound,
                                          RoundTripCount roundTripCount);
  // The packet's state at send (kept; an invalid state when there is none).
  SendTimeState OnPacketLost(PacketNumber number, ByteCount bytesLost);
  // Drops the packet's record and books its size as neutered, so a later acknowledgement of it
  // gives no sample and adds no acknowledged bytes.
  void OnPacketNeutered(PacketNumber number);
  void OnAppLimited();
  // Call this only after the event's samples are taken, since a packet without a record cannot be
  // sampled.
  void RemoveObsoletePackets(PacketNumber leastUnacked) {
    connectionStateMap_.RemoveUpTo(leastUnacked);
  }

  ByteCount TotalBytesSent() const { return totalBytesSent_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesNeutered() const { return totalBytesNeutered_; }
  bool IsAppLimited() const { return isAppLimited_; }
  PacketNumber EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
  PacketNumber LastAckedPacket() const { return lastAckedPacket_; }
  ByteCount MaxAckHeight() const { return maxAckHeightTracker_.Get(); }
  uint64_t NumAckAggregationEpochs() const {
    return maxAckHeightTracker_.NumAckAggregationEpochs();
  }
  void SetMaxAckHeightTrackerWindowLength(RoundTripCount length) {
    maxAckHeightTracker_.SetFilterWindowLength(length);
  }
  void ResetMaxAckHeightTracker(ByteCount newHeight, RoundTripCount newTime) {
    maxAckHeightTracker_.Reset(newHeight, newTime);
  }
  // There is no call to turn it off again. It also raises the tracker's epoch threshold to 2.0.
  void EnableOverestimateAvoidance();
  bool IsOverestimateAvoidanceEnabled() const { return overestimateAvoidance_; }
  void SetStartNewAggregationEpochAfterFullRound(bool v) {
    maxAckHeightTracker_.SetStartNewAggregationEpochAfterFullRound(v);
  }
  // Lets the highest send rate of an event raise the bandwidth the tracker compares with, which
  // makes the measured excess smaller.
  void SetLimitMaxAckHeightTrackerBySendRate(bool v) { limitMaxAckHeightTrackerBySendRate_ = v; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) {
    maxAckHeightTracker_.SetReduceExtraAckedOnBandwidthIncrease(v);
  }
  const MaxAckHeightTracker& Tracker() const { return maxAckHeightTracker_; }
  size_t TrackedSlots() const { return connectionStateMap_.EntrySlotsUsed(); }
  size_t A0Candidates() const { return a0Candidates_.Len(); }
  // The candidate chosen for `totalBytesAcked`, dropping the ones before it; false when none.
  bool ChooseA0Point(ByteCount totalBytesAcked, AckPoint* a0);
  void PushA0Candidate(const AckPoint& p) { a0Candidates_.PushBack(p); }

 private:
  // An invalid stateAtSend marks a sample that must be ignored; the other fields then hold only
  // their defaults.
  struct Sample {
    Bandwidth bandwidth = 0;
    Duration rtt{};
    Bandwidth sendRate = kInfiniteBandwidth;
    SendTimeState stateAtSend;
  };
  Sample OnPacketAcknowledged(TimePoint ackTime, PacketNumber number);
  ByteCount OnAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                          RoundTripCount roundTripCount);

  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  ByteCount totalBytesNeutered_ = 0;
  // This total and the two times below form the reference copied into the next packet's record.
  // They change together, at an acknowledgement or at a send from an empty pipe.
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  TimePoint lastAckedPacketSentTime_;
  TimePoint lastAckedPacketAckTime_;
  PacketNumber lastSentPacket_ = kInvalidPacketNumber;
  PacketNumber lastAckedPacket_ = kInvalidPacketNumber;
  bool isAppLimited_ = false;
  // Last packet sent when the app-limited phase was declared. The phase ends once a higher number
  // is acknowledged.
  PacketNumber endOfAppLimitedPhase_ = kInvalidPacketNumber;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStateMap_{256};
  RecentAckPoints recentAckPoints_;
  RingBuffer<AckPoint> a0Candidates_;
  MaxAckHeightTracker maxAckHeightTracker_;
  // The acknowledged total at the last event that credited bytes; the difference from
  // totalBytesAcked_ is what the tracker has not seen yet.
  ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
  bool limitMaxAckHeightTrackerBySendRate_ = false;
};

}  // namespace torvane::transport::quic::congestion::v2
