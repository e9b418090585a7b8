#pragma once
// The network stacks of the TUN adapter: they read the adapter's packets and turn them into
// stream connections, packet connections and echo answers for a handler.
//
// "system": the kernel's TCP terminates every flow. Each
// new flow's SYN is rewritten to come from the adapter's second address (the one after the
// adapter's own) on a port of a NAT table and to go to a listener on the adapter's own
// address; the listener's replies are rewritten back. At accept the peer port names the flow
// and so its original source and destination. UDP is handled in user space: each flow is a
// packet connection whose replies are written to the adapter as IP/UDP packets; a flow idle
// for the UDP time-out ends. Fragments are dropped: the kernel sends the adapter segments no
// larger than its MTU, so only oversized UDP datagrams are lost.
// "lwip" (the default): the user-space TCP/IP service (lwip.h, userspace.h) terminates TCP and
// UDP, with the same kind of rewrite to its listener and socket; IPv4 fragments are
// reassembled there. "mixed": the kernel's TCP as "system", UDP as "lwip".
// An adapter with segmentation offload (TunDevice::HeaderLen, gso.h) hands every stack TCP
// super-packets: the kernel's TCP gets them rewritten whole, everything else split first.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"
#include "platform/api/netif.h"

namespace torvane::tunstack {

// A flow as the adapter saw it: the application's address and the one it sent to.
struct Flow {
  net::AddrPort Source;
  net::AddrPort Destination;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // A TCP flow accepted; runs on a task of its own and owns conn.
  virtual void NewConnection(net::ConnPtr conn, const Flow& flow) = 0;
  // A UDP flow's first datagram arrived; runs on a task of its own and reads conn until it
  // fails. ReadFrom gives each datagram with its destination; WriteTo answers the application
  // as coming from the given address.
  virtual void NewPacketConnection(net::PacketConnPtr conn, const Flow& flow) = 0;
  // An ICMP echo request: true to have the stack answer it itself.
  virtual bool EchoLocally(std::string_view network, const Flow& flow) = 0;
  // An echo request not answered locally, on a task of its own: sends it to the destination
  // and waits for its answer; true when the destination answered, and the stack then writes
  // the reply. icmp is the ICMP message (type, code, checksum, identifier, sequence, data).
  virtual bool ForwardEcho(std::string_view network, const Flow& flow,
                           std::span<const uint8_t> icmp) {
    return false;
  }
};
using HandlerPtr = std::shared_ptr<Handler>;

struct Options {
  platform::TunDevicePtr Device;
  std::vector<net::Prefix> Inet4Address, Inet6Address;
  uint32_t MTU = 9000;
  // One packet connection per application address instead of one per (source, destination).
  bool EndpointIndependentNat = false;
  Duration UDPTimeout = std::chrono::seconds(300);
  HandlerPtr Handler;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Error Start() = 0;
  // Closes the listeners and every UDP flow; packets read from now on are dropped. Idempotent.
  virtual Error Close() = 0;
  // After Close and the adapter's close: waits up to the deadline until the stack's own tasks
  // (adapter reader, accept loops) have ended; true when they have.
  virtual bool Wait(TimePoint deadline) = 0;
};
using StackPtr = std::shared_ptr<Stack>;

// The stack of that name ("system", "mixed" or "lwip"; case ignored).
Result<StackPtr> NewStack(std::string_view name, Options options);

// The address after the adapter's own that the system stack gives rewritten flows; invalid
// when there is none.
net::IP PeerAddress(const net::Prefix& adapter);

}  // namespace torvane::tunstack
