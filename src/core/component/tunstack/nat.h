#pragma once
// The NAT tables both stacks keep for the flows they rewrite, and the sweep that ages them: a
// TCP entry is forgotten once its flow has finished (both sides sent FIN, or one reset) and
// lingered for late segments, when its SYN was never answered, or when it went quiet for good;
// a UDP flow that saw no datagram for the configured time-out is ended.
#include <chrono>
#include <vector>

#include "core/common/runtime/time.h"

namespace torvane::tunstack {

// A flow that both sides finished (or one reset) keeps its entry for late segments this long.
inline constexpr Duration kTcpClosingLinger = std::chrono::seconds(10);
// A flow whose SYN was never answered, and one that went quiet for good.
inline constexpr Duration kTcpHalfOpenTimeout = std::chrono::seconds(30);
inline constexpr Duration kTcpIdleTimeout = std::chrono::hours(2);

// How long a TCP entry (anything with `reset`, `fins`, `answered` and `last`) may stay unused.
template <class Entry>
Duration TcpKeep(const Entry& e) {
  if (e.reset || e.fins == 3) return kTcpClosingLinger;
  if (!e.answered) return kTcpHalfOpenTimeout;
  return kTcpIdleTimeout;
}

// One sweep over a stack's tables, under the caller's lock: stale TCP entries leave both the
// by-port table and the by-flow index (keyed by the flow's source and destination); the UDP
// flows idle since `now - udp_timeout` are returned for the caller to close outside the lock.
template <class ByPort, class ByFlow, class UdpFlows>
std::vector<typename UdpFlows::mapped_type> SweepNat(TimePoint now, Duration udp_timeout,
                                                     ByPort& tcp_by_port, ByFlow& tcp_by_flow,
                                                     const UdpFlows& udp) {
  for (auto it = tcp_by_port.begin(); it != tcp_by_port.end();) {
    const auto& e = it->second;
    if (now - e.last > TcpKeep(e)) {
      tcp_by_flow.erase(typename ByFlow::key_type{e.flow.Source, e.flow.Destination});
      it = tcp_by_port.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<typename UdpFlows::mapped_type> idle;
  for (const auto& kv : udp)
    if (kv.second->IdleSince(now - udp_timeout)) idle.push_back(kv.second);
  return idle;
}

}  // namespace torvane::tunstack
