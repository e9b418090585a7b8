/*
 * Checks the storage and measurement pieces under the sender with small inputs whose results can
 * be worked out by hand. The ring and the packet queue are tested for order, gaps and removal,
 * then the bandwidth sampler and the ack height tracker for the values they derive. Each test
 * builds its own objects, but the calls within one depend on the state left by those before, so
 * reordering them changes the expected numbers.
 */
#include <gtest/gtest.h>

#include "core/transport/quic/congestion/v2/bandwidth_sampler.h"
#include "core/transport/quic/congestion/v2/packet_number_queue.h"
#include "core/transport/quic/congestion/v2/ring_buffer.h"

namespace torvane::transport::quic::congestion::v2::containers_test {
namespace {

const TimePoint kT0 = TimePoint(seconds(100));

TEST(RingBuffer, GrowsInOrderFromTheFront) {
  RingBuffer<int> r;
  r.Init(2);
  r.PushBack(1);
  r.PushBack(2);
  EXPECT_EQ(r.PopFront(), 1);
  r.PushBack(3);  // [3, 2] with the front at slot 1, full
  // Head and tail are both at slot 1 here, just as in an empty ring; only the full flag makes the
  // length 2 instead of 0.
  EXPECT_EQ(r.Len(), 2u);
  r.PushBack(4);  // grows to [2, 3, 4, _]
  EXPECT_EQ(r.Slots(), 4u);
  EXPECT_EQ(r.HeadPos(), 0u);
  EXPECT_EQ(r.TailPos(), 3u);
  EXPECT_EQ(r.Offset(0), 2);
  EXPECT_EQ(r.Offset(1), 3);
  EXPECT_EQ(r.Back(), 4);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  RingBuffer<int> none;  // no slots: the first push makes one
  none.PushBack(7);
  EXPECT_EQ(none.Front(), 7);
  EXPECT_EQ(none.Slots(), 1u);
}

TEST(RingBufferDeathTest, ReadingAnEmptyRingAborts) {
  RingBuffer<int> r;
  r.Init(4);
  EXPECT_DEATH(r.PopFront(), "empty ring");
  r.PushBack(1);
  // Index 1 equals the length, the first index out of range, although the ring has four slots.
  EXPECT_DEATH(r.Offset(1), "beyond");
}

TEST(PacketNumberIndexedQueue, GapsAndRemoval) {
  PacketNumberIndexedQueue<int> q(2);
  EXPECT_FALSE(q.Emplace(kInvalidPacketNumber, 1));
  EXPECT_TRUE(q.Emplace(7, 70));
  EXPECT_TRUE(q.Emplace(10, 100));
  EXPECT_FALSE(q.Emplace(10, 101));
  EXPECT_FALSE(q.Emplace(9, 90));
  EXPECT_EQ(q.LastPacket(), 10);
  // Numbers 7 to 10 take four slots, because the skipped 8 and 9 are stored as absent.
  EXPECT_EQ(q.EntrySlotsUsed(), 4u);
  // The three null results have different causes: 8 has an absent slot, 6 lies before the front
  // and 11 lies past the end.
  EXPECT_EQ(q.GetEntry(8), nullptr);
  EXPECT_EQ(q.GetEntry(6), nullptr);
  EXPECT_EQ(q.GetEntry(11), nullptr);
  ASSERT_NE(q.GetEntry(10), nullptr);
  int seen = 0;
  EXPECT_TRUE(q.Remove(7, [&](const int& v) { seen = v; }));
  EXPECT_EQ(seen, 70);
  // Taking out 7 also drops the absent slots 8 and 9, so the front is again a present entry.
  EXPECT_EQ(q.FirstPacket(), 10);
  EXPECT_FALSE(q.Remove(7));
  EXPECT_EQ(q.NumberOfPresentEntries(), 1);
  for (PacketNumber pn = 11; pn < 20; pn++) q.Emplace(pn, static_cast<int>(pn));
  q.RemoveUpTo(15);
  EXPECT_EQ(q.FirstPacket(), 15);
  // Ten entries, 10 to 19, were present; dropping 10 to 14 leaves five.
  EXPECT_EQ(q.NumberOfPresentEntries(), 5);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), kInvalidPacketNumber);
  EXPECT_EQ(q.LastPacket(), kInvalidPacketNumber);
  EXPECT_TRUE(q.Emplace(3, 30));  // empty again: any number starts it
}

TEST(BandwidthSampler, FirstPacketAfterIdleMeasuresFromItsOwnSend) {
  BandwidthSampler s(10);
  s.OnPacketSent(kT0, 1, 1200, 0, true);
  AckedPacketInfo acked[] = {{1, 1200, kT0 + milliseconds(100)}};
  CongestionEventSample e =
      s.OnCongestionEvent(kT0 + milliseconds(100), acked, {}, 0, kInfiniteBandwidth, 1);
  // 1200 bytes over 100 ms.
  EXPECT_EQ(e.sampleMaxBandwidth, 96000u);
  EXPECT_EQ(e.sampleRtt, milliseconds(100));
  EXPECT_TRUE(e.lastPacketSendState.isValid);
  // The call passed 0 bytes in flight, so the recorded state counts the packet itself.
  EXPECT_EQ(e.lastPacketSendState.bytesInFlight, 1200);
  EXPECT_EQ(s.TotalBytesAcked(), 1200);
}

TEST(BandwidthSampler, RemovedPacketGivesNoSampleButCountsAsLastAcked) {
  BandwidthSampler s(10);
  for (PacketNumber pn = 0; pn < 5; pn++) s.OnPacketSent(kT0, pn, 1200, pn * 1200, true);
  // Drops packets 0 to 2, so the acknowledgement of 1 below finds no send state.
  s.RemoveObsoletePackets(3);
  AckedPacketInfo acked[] = {{1, 1200, kT0 + milliseconds(50)}};
  CongestionEventSample e =
      s.OnCongestionEvent(kT0 + milliseconds(50), acked, {}, 0, kInfiniteBandwidth, 1);
  // With no sample the bandwidth stays at 0 and the RTT at infinity, values that neither a maximum
  // nor a minimum would pick up.
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
  EXPECT_EQ(e.sampleRtt, kInfiniteRTT);
  EXPECT_FALSE(e.lastPacketSendState.isValid);
  EXPECT_EQ(s.LastAckedPacket(), 1);
  // A lost packet keeps its entry and reports its state at send.
  SendTimeState lost = s.OnPacketLost(4, 1200);
  EXPECT_TRUE(lost.isValid);
  // Five packets of 1200 bytes, the lost one included.
  EXPECT_EQ(lost.totalBytesSent, 6000);
  EXPECT_EQ(s.TotalBytesLost(), 1200);
  s.OnPacketNeutered(4);
  EXPECT_EQ(s.TotalBytesNeutered(), 1200);
  // Neutering removed the entry, so a later loss report has no state to return.
  EXPECT_FALSE(s.OnPacketLost(4, 0).isValid);
}

// The start point is the latest candidate whose total does not exceed the given one. Earlier
// candidates are discarded and the chosen one stays: for 250, candidate 100 goes, 200 is chosen,
// and 200 and 300 remain.
TEST(BandwidthSampler, ChoosingTheStartPoint) {
  struct Case {
    ByteCount total, chosen;
    size_t left;
  };
  for (const Case& c : {Case{150, 100, 3}, Case{250, 200, 2}, Case{400, 300, 1}}) {
    BandwidthSampler s(10);
    s.EnableOverestimateAvoidance();
    for (ByteCount t : {100, 200, 300}) s.PushA0Candidate({kT0, t});
    AckPoint a0;
    ASSERT_TRUE(s.ChooseA0Point(c.total, &a0));
    EXPECT_EQ(a0.totalBytesAcked, c.chosen);
    EXPECT_EQ(s.A0Candidates(), c.left);
  }
  BandwidthSampler none(10);
  AckPoint a0;
  EXPECT_FALSE(none.ChooseA0Point(1, &a0));
  EXPECT_EQ(none.Tracker().AckAggregationBandwidthThreshold(), 1.0);
  none.EnableOverestimateAvoidance();
  // Turning on overestimate avoidance also raises the tracker's threshold from 1.0 to 2.0.
  EXPECT_EQ(none.Tracker().AckAggregationBandwidthThreshold(), 2.0);
}

TEST(MaxAckHeightTracker, EventsReinsertedAfterABandwidthIncreaseAreFiledAtRoundZero) {
  MaxAckHeightTracker t(10);
  t.SetReduceExtraAckedOnBandwidthIncrease(true);
  // Bandwidth is in bits per second, so 8000 means 1000 bytes per second. The 1000 bytes
  // acknowledged here open the epoch and count in its later totals.
  EXPECT_EQ(t.Update(8000, false, 5, 10, 1, kT0, 1000), 0);  // the first epoch
  EXPECT_EQ(t.NumAckAggregationEpochs(), 1u);
  // 1000 bytes per second expects 100 bytes in 100 ms: 5900 in excess.
  EXPECT_EQ(t.Update(8000, false, 5, 10, 2, kT0 + milliseconds(100), 5000), 5900);
  EXPECT_EQ(t.Get(), 5900);
  // The bandwidth doubles: the old event is measured again (5800) and filed at round 0.
  EXPECT_EQ(t.Update(16000, true, 6, 11, 3, kT0 + milliseconds(200), 100), 5700);
  // At 2000 bytes per second the old event is 6000 bytes less 200 expected, 5800. The epoch so far
  // is 6100 less 400, 5700, so the old event remains the maximum.
  EXPECT_EQ(t.Get(), 5800);
  // Round 11 is more than ten rounds after 0: the re-filed event ages out.
  EXPECT_EQ(t.Update(16000, false, 11, 12, 4, kT0 + milliseconds(300), 100), 5600);
  // The epoch now gives 6200 less 600, 5600, so the 5700 recorded at round 6 becomes the best.
  EXPECT_EQ(t.Get(), 5700);
  // Acknowledgements no faster than the bandwidth begin a new epoch.
  EXPECT_EQ(t.Update(16000, false, 12, 13, 5, kT0 + seconds(10), 100), 0);
  // Ten seconds at 2000 bytes per second expects 20000 bytes, far more than the epoch's roughly
  // 6200, so the count starts again.
  EXPECT_EQ(t.NumAckAggregationEpochs(), 2u);
}

}  // namespace
}  // namespace torvane::transport::quic::congestion::v2::containers_test
