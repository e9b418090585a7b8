#pragma once
// The TUN adapter's flows through the user-space TCP/IP service (lwip.h): the adapter joins the
// service as an interface with the adapter's addresses. The library has no catch-all listener,
// so each flow is rewritten on its way in, like the system stack's: from the adapter's second
// address and a port of a NAT table (one per flow, bounded) to the interface's own address and
// the port of its TCP listener or UDP socket; the stack's answers are rewritten back. The NAT
// port names the flow at accept and for each datagram.
//
// The "lwip" stack sends both TCP and UDP this way; "mixed" only UDP (its TCP goes to the
// kernel). UDP answers are built by the packet front and written to the adapter directly.
// IPv4 fragments are reassembled by the library (a few datagrams at a time, for a few
// seconds) before the rest of the stack sees them.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/component/tunstack/packet.h"
#include "core/component/tunstack/stack.h"

namespace torvane::tunstack {

class UserSpace {
 public:
  virtual ~UserSpace() = default;
  // A TCP segment or UDP datagram read from the adapter (b holds at least p.Length bytes).
  virtual void HandleTCP(std::span<uint8_t> b, const Packet& p) = 0;
  virtual void HandleUDP(std::span<uint8_t> b, const Packet& p) = 0;
  // Ends idle UDP flows and forgets finished TCP entries.
  virtual void Sweep() = 0;
  // Resets the connections, ends the UDP flows, stops writing to the adapter. Idempotent.
  virtual Error Close() = 0;
  // After Close: true once the writer task has ended.
  virtual bool Wait(TimePoint deadline) = 0;
};

// Joins the adapter of o to the service; tcp and udp say which flows it takes.
Result<std::shared_ptr<UserSpace>> StartUserSpace(const Options& o, bool tcp, bool udp);

}  // namespace torvane::tunstack
