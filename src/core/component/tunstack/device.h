#pragma once
// The stack device: an interface of the process's user-space TCP/IP service (lwip.h) for a
// tunnel that carries IP packets itself (OpenVPN, MASQUE; WireGuard alike). The tunnel
// reads what the stack sends with ReadPacket and hands it to its peer, and writes what its peer
// sent with WritePacket; the core dials TCP and opens UDP sockets from the device's addresses.
//
//   tunnel peer <-> tunnel <-> ReadPacket / WritePacket <-> stack <-> DialTCP / ListenUDP
//
// Packets the stack sends wait in a bounded queue that the stack's output fills without ever
// waiting; when the tunnel falls behind, further packets are dropped (TCP sends them again).
// Every connection and port is bound to the device's interface, so several devices may hold the
// same address (two servers that both hand out 10.8.0.2), though not one the TUN adapter's
// user-space stack holds.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"

namespace torvane::tunstack {

struct DeviceOptions {
  std::string Name;  // for logs
  // The device's addresses: the first IPv4 and the first IPv6 prefix (either may be missing).
  std::vector<net::Prefix> Prefixes;
  uint32_t MTU = 1500;
  // Packets the stack sent that the tunnel has not read yet, at most.
  size_t OutQueue = 4096;
};

class Device {
 public:
  // Checks the options; nothing is joined yet.
  static Result<std::shared_ptr<Device>> New(DeviceOptions options);
  virtual ~Device() = default;

  // Joins the user-space service with the addresses.
  virtual Error Start() = 0;
  // The next IP packet the stack sends, into p (a longer packet is cut to p's length); waits
  // until one is there or the device closes (errors::NetClosing).
  virtual net::IoResult ReadPacket(std::span<uint8_t> p) = 0;
  // The same for up to slots.size() packets: waits for the first, then takes those already
  // waiting (each cut to its slot); their lengths into lens, the count as the result.
  virtual Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> slots,
                                     std::span<size_t> lens) = 0;
  // An IP packet for the stack, as the tunnel's peer sent it. With more, the tunnel holds the
  // next packet of a batch already (datagrams of one read): acknowledgements and wakes wait
  // for the batch's last packet (one written without more).
  virtual Error WritePacket(std::span<const uint8_t> packet, bool more) = 0;
  Error WritePacket(std::span<const uint8_t> packet) { return WritePacket(packet, false); }
  // The last packet of a batch (or an empty one to end it), as WritePacket without more, and
  // the packets the stack sent meanwhile for the caller to send itself: when the tunnel's
  // reader waits in ReadPacket(s) and what waits fits slots (max_bytes in all), it is taken
  // into slots (lengths into lens, the count as the result) in place of waking the reader, so
  // the acknowledgements a batch causes leave on the task that wrote it, with no other task
  // woken. Otherwise nothing is taken (0) and the reader wakes as after WritePacket.
  virtual Result<size_t> WriteLastPacket(std::span<const uint8_t> packet,
                                         std::span<const std::span<uint8_t>> slots,
                                         std::span<size_t> lens, size_t max_bytes) = 0;
  // A TCP connection from the device's address of dst's family; bounded by ctx's deadline.
  virtual Result<net::ConnPtr> DialTCP(const ContextPtr& ctx, const net::AddrPort& dst) = 0;
  // The same for a network ("tcp", "tcp4", "tcp6") and an "ip:port" text, as a net dialer
  // is asked (an IPv4-mapped address is taken as IPv4).
  virtual Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                           std::string_view address) = 0;
  // A UDP socket on the device's address of remote's family, on a port of its own: datagrams
  // go to any address, and arrive from any.
  virtual Result<net::PacketConnPtr> ListenUDP(const net::AddrPort& remote) = 0;
  // Resets the device's connections, ends its sockets and leaves the service. Idempotent.
  virtual Error Close() = 0;

  virtual const DeviceOptions& Options() const = 0;
};
using DevicePtr = std::shared_ptr<Device>;

}  // namespace torvane::tunstack
