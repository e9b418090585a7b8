#pragma once
// Loss recovery and congestion control for the user-space service's TCP sender, for connections
// whose peer agreed to selective acknowledgements. The library as built here recovers from loss
// with Reno: one hole repaired by three duplicate acknowledgements, every other one by its
// retransmission timer, which counts in half seconds and backs off; a lossy tunnel (or a peer
// that drops part of each burst) then stalls for seconds at a time.
//
// The sender keeps its own record of the segments in flight, seen as they leave (the library's
// and its own), and reads the peer's acknowledgements and SACK blocks before the library takes
// them. A segment is lost once a segment sent after it has been delivered and it has had a
// round trip (and a little for reordering) to arrive, or once three segments sent after it were
// selectively acknowledged, or once it outlived a retransmission timeout measured in
// milliseconds from the connection's own round trips (which also repairs a lost tail). Lost
// segments are sent again from the library's queue of unacknowledged ones, lowest first, as far
// as the congestion window allows the data in the network ("pipe": sent, neither acknowledged
// nor lost); new data goes once they are. The library keeps its queues, sequence numbers and
// timers; only its congestion window is set from here, so that its own output sends new data
// within the same pipe, and its duplicate-acknowledgement recovery stays out of the way.
//
// Everything here runs under the service's core lock.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/common/runtime/time.h"

struct tcp_pcb;

namespace torvane::tunstack::lwip {

class Sender {
 public:
  using Blocks = std::span<const std::pair<uint32_t, uint32_t>>;
  // A packet to send out of the connection's interface.
  using Out = std::function<void(std::vector<uint8_t>& packet)>;

  // For pcb, as its peer's SYN-ACK arrives: the send buffer is raised past the library's
  // build-time 64 KiB (the library keeps count of it, not a limit of its own).
  explicit Sender(tcp_pcb* pcb);

  // Whether this sender still belongs to pcb (a freed connection's memory may be reused).
  bool Owns(const tcp_pcb* pcb) const;

  // A segment of len data bytes at seq left (first sent or sent again).
  void Sent(uint32_t seq, uint32_t len, TimePoint now);
  // An acknowledgement with its SACK blocks, before the library takes it.
  void Acked(tcp_pcb* pcb, uint32_t ack, Blocks blocks, TimePoint now);
  // After an acknowledgement or on the clock: marks what is lost by now, sends it again as the
  // window allows, sets the library's window for new data and lets it send.
  void Repair(tcp_pcb* pcb, TimePoint now, const Out& out);
  // Segments are in flight (the clock must look at this sender).
  bool Busy() const { return !flight_.empty(); }

  struct Stats {
    uint64_t retransmitted = 0;  // segments sent again from here
    uint64_t recoveries = 0;     // loss episodes (the window reduced)
  };
  const Stats& Counts() const { return stats_; }

 private:
  struct Segment {
    uint32_t seq, end;
    TimePoint at;       // when it last left
    uint8_t tries = 0;  // times sent again
    bool sacked = false, lost = false;
  };
  void Forget(const tcp_pcb* pcb);
  Duration Timeout() const;
  void DetectLoss(const tcp_pcb* pcb, TimePoint now);
  void SetLibraryWindow(tcp_pcb* pcb, uint32_t una) const;
  uint32_t Pipe() const;
  uint32_t LostBytes() const;

  // What the connection was when this sender started, to tell it from a later one.
  uint16_t local_port_ = 0, remote_port_ = 0;
  std::array<uint8_t, 24> remote_{};

  std::deque<Segment> flight_;  // in the order they left
  uint32_t una_ = 0;            // highest cumulative acknowledgement seen
  uint32_t cwnd_ = 0, ssthresh_ = 0xffffffffu;
  uint32_t grow_ = 0;  // bytes acknowledged toward the next segment of congestion avoidance
  bool recovering_ = false;
  uint32_t recover_ = 0;  // the recovery ends when this much is acknowledged
  Duration srtt_{}, rttvar_{}, min_rtt_{};
  TimePoint rack_at_{};  // when the latest delivered segment left
  Duration rack_rtt_{};  // and its round trip
  Stats stats_;
};

}  // namespace torvane::tunstack::lwip
