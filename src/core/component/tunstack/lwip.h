#pragma once
// The process-wide user-space TCP/IP service on the system's lwIP library. The library keeps
// its state in globals, so there is one service per process: one tcpip thread (lwIP's timers)
// and one core lock under which every call into the library runs. Devices whose packets the
// process handles itself (the TUN adapter's user-space stack; later tunnels that carry IP
// packets) join it as network interfaces: each brings its addresses and an output function,
// feeds the packets it receives through Input, listens or dials TCP and receives UDP.
//
// Threads: the library calls back (output, accept, UDP receive) with the core lock held, from
// the tcpip thread or from the caller of Input; those callbacks never wait. A TCP connection is
// a net::Conn whose reads and writes park the calling task on the connection's own state, never
// while holding the core lock, so a task never blocks the tcpip thread and the thread never
// waits for a task.
//
// Flow control is end to end: received bytes wait in the connection (at most the receive window)
// and the window opens again only as Read takes them; Write waits for room in the library's
// send buffer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane::tunstack::lwip {

struct NetifConfig {
  std::string Name;  // for logs
  // The interface's addresses (either may be invalid); the prefixes say what is on the link.
  net::Prefix Inet4, Inet6;
  uint32_t MTU = 1500;
  // A packet the stack sends out of this interface (the function may keep or change it).
  // Called with the core lock held: it must not wait (queue the packet or drop it).
  std::function<void(std::vector<uint8_t>& packet)> Output;
  // Every connection, listener and port of this interface is bound to it (lwIP's pcbs carry
  // their interface, and packets in are matched with it), so it may hold the same address as
  // other such interfaces: two tunnels whose servers both hand out 10.8.0.2. An interface that
  // does not say so (the TUN adapter's) keeps its addresses to itself.
  bool Shared = false;
};

// A TCP connection accepted by a listener of a netif, with the addresses as the stack saw them
// (LocalAddr and RemoteAddr). Called with the core lock held, so it must not wait nor close
// the connection: it starts a task for it and takes it, or has it reset.
struct Accept {
  bool Take = false;
  // The largest segment to send on it, when the acceptor knows what the peer offered (the
  // library caps what it parses at 1460 bytes; a larger adapter MTU is worth using); 0: the
  // library's choice.
  uint16_t MaxSegment = 0;
};
using AcceptFn = std::function<Accept(net::ConnPtr conn)>;
// A UDP datagram arrived for a bound port: from, to and the payload (valid during the call).
// Called with the core lock held.
using DatagramFn = std::function<void(const net::AddrPort& from, const net::AddrPort& to,
                                      std::span<const uint8_t> payload)>;

class Netif {
 public:
  virtual ~Netif() = default;
  // A packet received from the device, handed to the stack. The stack checks the headers
  // itself; only the packet's bytes are copied (never more than given). With more, further
  // packets of one batch follow at once: the acknowledgements of in-order data and the wakes of
  // readers wait for the batch's end (the first call without more), so a batch costs one
  // acknowledgement and one wake a connection. A caller says more only with the next packet in
  // hand.
  virtual void Input(std::span<const uint8_t> packet, bool more) = 0;
  void Input(std::span<const uint8_t> packet) { Input(packet, false); }
  // A TCP listener on the interface's address of that family and a port the stack picks; the
  // port.
  virtual Result<uint16_t> ListenTCP(bool v6, AcceptFn accept) = 0;
  // A UDP port on the interface's address of that family; the port.
  virtual Result<uint16_t> BindUDP(bool v6, DatagramFn receive) = 0;
  // A datagram from a port of BindUDP (the one of to's family) to `to`, out of this interface.
  virtual Error SendUDP(uint16_t port, const net::AddrPort& to,
                        std::span<const uint8_t> payload) = 0;
  // Gives a port of BindUDP back; its receive function is not called after this returns.
  virtual void UnbindUDP(bool v6, uint16_t port) = 0;
  // A TCP connection from the interface's address to dst (which the interface's output
  // reaches); fails at the deadline.
  virtual Result<net::ConnPtr> DialTCP(const net::AddrPort& dst, TimePoint deadline) = 0;
  // Resets every connection of the interface, ends its listeners and leaves the service; the
  // output function is not called after it returns. Idempotent.
  virtual void Close() = 0;
};
using NetifPtr = std::shared_ptr<Netif>;

// Joins a device to the service (starting the service on first use). Fails when an address
// is taken by another interface of the process, unless both are Shared.
Result<NetifPtr> Join(NetifConfig config);

}  // namespace torvane::tunstack::lwip
