#pragma once
// Choosing a controller by its configured name, as the QUIC-based outbounds and servers do
// right after a dial or an accept. Names are compared exactly; any other name, the empty one
// included, keeps the stack's own default controller.
//
//   "cubic", "new_reno"      CUBIC or Reno: 32 datagrams of the initial packet size at start
//                            (the cwnd argument is not used), at most 20000
//   "bbr_selvane_v1"         the first BBR: cwnd x 1280 bytes at start
//   "bbr_selvane_v2", "bbr"  the second BBR with the profile: cwnd x the packet size at start,
//                            at most 20000 datagrams
//
// A cwnd of 0 (or below) stands for 32 datagrams.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/transport/quic/congestion/congestion.h"

namespace torvane::transport::quic::congestion {

// What a QUIC connection offers for installing a controller.
class ControllerHost {
 public:
  virtual ~ControllerHost() = default;
  // The connection's configured initial packet size.
  virtual uint16_t InitialPacketSize() const = 0;
  // Under the connection's congestion lock: hands the controller the RTT statistics and the
  // current datagram size and drives it from then on, replacing the one before.
  virtual void SetCongestionControl(std::unique_ptr<CongestionControl> controller) = 0;
};

// The controller for `name`, or none for a name outside the table.
std::unique_ptr<CongestionControl> NewCongestionController(std::string_view name,
                                                           uint16_t initialPacketSize, int64_t cwnd,
                                                           std::string_view profile);

// Builds the controller for `name` and installs it on the connection at once; nothing happens
// (and nothing is logged) for a name outside the table.
void SetCongestionController(ControllerHost& conn, std::string_view name, int64_t cwnd,
                             std::string_view profile);

}  // namespace torvane::transport::quic::congestion
