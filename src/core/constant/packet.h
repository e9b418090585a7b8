#pragma once
// The contracts of UDP traffic: packets from listeners, the write-back path to the client, the
// packet adapter that carries a packet with its metadata and session key, and the per-session
// sender of the tunnel.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"

namespace torvane::constant {

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;
class PacketConn;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// The path back to the client that sent a packet.
class PacketWriteBack {
 public:
  virtual ~PacketWriteBack() = default;
  // Sends b to the client as coming from addr.
  virtual net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) = 0;
};
using PacketWriteBackPtr = std::shared_ptr<PacketWriteBack>;

// One datagram received by a listener or the TUN stack.
class UDPPacket : public PacketWriteBack {
 public:
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the packet's buffer; Data is invalid afterwards.
  virtual void Drop() = 0;
  // The client's address.
  virtual net::Addr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Packets that know the local address they arrived on.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual net::Addr InAddr() const = 0;
};

// The session table's holder of a session's write-back path, replaceable as packets arrive.
class WriteBackProxy : public PacketWriteBack {
 public:
  virtual void UpdateWriteBack(PacketWriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// A packet with its metadata and session key.
class PacketAdapter : public UDPPacket {
 public:
  // The client's source address as text, taken once when the adapter was built.
  virtual const std::string& Key() const = 0;
  virtual const MetadataPtr& Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Wraps a packet and its metadata; the key is the packet's local address at this moment.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// The tunnel's sender of one UDP session.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers how the session's first metadata maps to this packet's metadata.
  virtual void AddMapping(const constant::Metadata& original,
                          const constant::Metadata& metadata) = 0;
  virtual void Close() = 0;
  // Sniffs the queued packets for a host name and fills it into metadata.
  virtual Error DoSniff(constant::Metadata& metadata) = 0;
  // Runs the session: sends queued packets through pc, writes replies through wb.
  virtual void Process(PacketConnPtr pc, WriteBackProxyPtr wb) = 0;
  // The address the client originally sent to, for a reply from ip.
  virtual net::IP RestoreReadFrom(const net::IP& ip) = 0;
  // Queues a packet for the session.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

}  // namespace torvane::constant
