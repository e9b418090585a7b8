/*
 * Keeps a congestion window and a token-bucket pacer side by side. Acknowledgements grow the
 * window, a loss halves it and a retransmission timeout drops it to two datagrams; the pacer
 * derives its rate from that window and the smoothed RTT, so each change also alters how fast
 * budget refills. Sends draw the budget down, and the highest retransmittable packet number sent
 * marks where a loss event ends.
 */
#include "core/transport/quic/new_reno.h"

#include <algorithm>
#include <limits>

namespace torvane::transport::quic {

namespace {

// RFC 9002's initial window: ten datagrams, at least 14720 bytes or two datagrams.
congestion::ByteCount InitialWindow(congestion::ByteCount mds) {
  // Datagrams of 1252 bytes start at 12520, those of 1500 at 14720; above 7360 the two-datagram
  // term decides.
  return std::min<congestion::ByteCount>(10 * mds, std::max<congestion::ByteCount>(14720, 2 * mds));
}

}  // namespace

NewReno::NewReno(ByteCount max_datagram_size)
    : mds_(max_datagram_size), cwnd_(InitialWindow(max_datagram_size)) {
  budget_at_last_sent_ = MaxBurst();
}

uint64_t NewReno::PacingRate() const {
  const Duration srtt =
      rtt_ ? rtt_->SmoothedOrInitialRTT() : congestion::RTTStats::kDefaultInitialRTT;
  // At least 1 ns, as this is the divisor below. A 12520-byte window over 100 ms gives 156500
  // bytes per second.
  const int64_t ns = std::max<int64_t>(1, std::chrono::duration_cast<nanoseconds>(srtt).count());
  // cwnd * 1e9 / srtt * 5 / 4, in 128-bit arithmetic so that a large window cannot overflow.
  const unsigned __int128 rate =
      static_cast<unsigned __int128>(cwnd_) * 1000000000u * 5 / 4 / static_cast<uint64_t>(ns);
  return rate > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(rate);
}

congestion::ByteCount NewReno::MaxBurst() const {
  // Two milliseconds' worth, at least ten datagrams.
  const unsigned __int128 b = static_cast<unsigned __int128>(PacingRate()) * 2 / 1000;
  const ByteCount burst =
      b > static_cast<unsigned __int128>(congestion::kMaxByteCount) ? congestion::kMaxByteCount
                                                                   : static_cast<ByteCount>(b);
  // At 156500 bytes per second two milliseconds are worth just 313 bytes, so the ten-datagram
  // floor decides on slow paths.
  return std::max<ByteCount>(burst, 10 * mds_);
}

congestion::ByteCount NewReno::Budget(TimePoint now) const {
  if (last_sent_ == TimePoint{}) return MaxBurst();
  // A time before the last send counts as no time passed, so the unsigned refill below cannot
  // wrap.
  const int64_t ns =
      std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(now - last_sent_).count());
  const unsigned __int128 grown = static_cast<unsigned __int128>(PacingRate()) *
                                  static_cast<uint64_t>(ns) / 1000000000u;
  const unsigned __int128 total = grown + static_cast<uint64_t>(budget_at_last_sent_);
  const ByteCount burst = MaxBurst();
  return total > static_cast<unsigned __int128>(burst) ? burst : static_cast<ByteCount>(total);
}

bool NewReno::HasPacingBudget(TimePoint now) { return Budget(now) >= mds_; }

TimePoint NewReno::TimeUntilSend(ByteCount) {
  // Judges by what the last send left over, not by the refill since, so the returned deadline may
  // already have passed.
  if (budget_at_last_sent_ >= mds_) return congestion::kZeroTime;
  const uint64_t rate = std::max<uint64_t>(1, PacingRate());
  const uint64_t missing = static_cast<uint64_t>(mds_ - budget_at_last_sent_);
  // The added nanosecond makes up for the division rounding down. Missing 1252 bytes at 156500 per
  // second waits 8 ms.
  const int64_t wait_ns = static_cast<int64_t>(
      std::min<unsigned __int128>(static_cast<unsigned __int128>(missing) * 1000000000u / rate + 1,
                                  static_cast<unsigned __int128>(1) << 40));
  return last_sent_ + std::max<Duration>(nanoseconds(wait_ns), microseconds(200));
}

void NewReno::OnPacketSent(TimePoint sentTime, ByteCount, PacketNumber number, ByteCount bytes,
                           bool retransmittable) {
  const ByteCount budget = Budget(sentTime);
  // An overdraft is forgotten, not carried as debt.
  budget_at_last_sent_ = budget > bytes ? budget - bytes : 0;
  last_sent_ = sentTime;
  if (retransmittable) largest_sent_ = std::max(largest_sent_, number);
}

void NewReno::OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                            TimePoint) {
  // Raised before the recovery check, so the first acknowledgement of a packet sent after the cut
  // ends recovery and can itself grow the window.
  largest_acked_ = std::max(largest_acked_, number);
  if (InRecovery()) return;
  // An application that does not fill the window does not learn that a larger one works.
  const bool limited = priorInFlight >= cwnd_ || cwnd_ - priorInFlight <= 3 * mds_ ||
                       (InSlowStart() && priorInFlight > cwnd_ / 2);
  if (!limited) return;
  if (InSlowStart()) {
    cwnd_ += ackedBytes;
    return;
  }
  acked_in_avoidance_ += ackedBytes;
  if (acked_in_avoidance_ >= cwnd_) {
    // The remainder counts towards the next step: 12600 bytes acknowledged on a 12520 window add
    // one datagram and leave 80.
    acked_in_avoidance_ -= cwnd_;
    cwnd_ += mds_;
  }
}

void NewReno::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // Packets sent before the last reduction belong to the same loss event.
  if (number <= recovery_pn_) return;
  // With 50 the largest sent, later losses up to 50 change nothing; losing 51 cuts again.
  recovery_pn_ = largest_sent_;
  ssthresh_ = std::max(cwnd_ / 2, MinWindow());
  cwnd_ = ssthresh_;
  acked_in_avoidance_ = 0;
}

void NewReno::OnRetransmissionTimeout(bool packetsRetransmitted) {
  if (!packetsRetransmitted) return;
  ssthresh_ = std::max(cwnd_ / 2, MinWindow());
  cwnd_ = MinWindow();
  // Ends recovery, so acknowledgements can grow the window from its minimum at once.
  recovery_pn_ = congestion::kInvalidPacketNumber;
  acked_in_avoidance_ = 0;
}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  if (size <= 0) return;
  // The window keeps its size in datagrams, up or down.
  cwnd_ = std::max<ByteCount>(2 * size, cwnd_ / mds_ * size);
  mds_ = size;
}

}  // namespace torvane::transport::quic
