#pragma once
// Port hopping: a packet connection to a server that listens on many ports. Every interval
// (drawn anew within its bounds) it moves to a fresh socket and a port drawn from the list;
// the socket before stays open for reading until the next move, so that answers in flight
// arrive. Reads report one fixed source (the first address), so the QUIC connection above sees
// a server that never moves; writes go to the current port from the current socket.
#include <functional>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace torvane::transport::hysteria2 {

struct HopConfig {
  std::vector<net::AddrPort> addrs;  // the server's IP with every port of the list
  Duration min_interval = std::chrono::seconds(30);
  Duration max_interval = std::chrono::seconds(30);
  // Opens a fresh UDP socket (unconnected).
  std::function<Result<net::PacketConnPtr>()> listen;
};

// A non-positive interval means 10 s; a maximum below the minimum is the minimum.
Result<net::PacketConnPtr> NewHopPacketConn(HopConfig config);

// The ports of ranges in order, low to high within each; duplicates kept.
template <typename Ranges>
std::vector<uint16_t> HopPorts(const Ranges& ranges) {
  std::vector<uint16_t> out;
  for (const auto& r : ranges)
    for (uint32_t p = r.Start(); p <= r.End(); ++p) out.push_back(static_cast<uint16_t>(p));
  return out;
}

}  // namespace torvane::transport::hysteria2
