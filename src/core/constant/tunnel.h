#pragma once
// The entry point of all inbound traffic and its UDP session table.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/net/conn.h"
#include "core/constant/packet.h"

namespace torvane {
class Signal;  // core/common/runtime/signal.h
}  // namespace torvane

namespace torvane::constant {

// The tunnel's UDP session table.
class NatTable {
 public:
  virtual ~NatTable() = default;
  // Records the socket that serves local's traffic to remote; false when one is there already.
  virtual bool AddForLocalConn(std::string_view local, std::string_view remote,
                               net::PacketConnPtr conn) = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual void DeleteForLocalConn(std::string_view local, std::string_view remote) = 0;
  // Removes the creation lock of a local session (the creator fires it afterwards).
  virtual void DeleteLockForLocalConn(std::string_view local, std::string_view key) = 0;
  virtual net::PacketConnPtr GetForLocalConn(std::string_view local, std::string_view remote) = 0;
  // The session sender under key, made by maker when absent; loaded tells it existed.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(
      std::string_view key, const std::function<PacketSenderPtr()>& maker) = 0;
  // The signal that the creator of a local session fires when done; loaded tells that another
  // task is creating it (wait on the signal), else this caller creates it.
  virtual std::pair<std::shared_ptr<Signal>, bool> GetOrCreateLockForLocalConn(
      std::string_view local, std::string_view key) = 0;
  // Visits the sockets of a local session until the visitor returns false.
  virtual void RangeForLocalConn(
      std::string_view local,
      const std::function<bool(std::string_view, const net::PacketConnPtr&)>& visit) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// Where listeners hand what they accept.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes over an accepted stream connection and dispatches it.
  virtual void HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) = 0;
  // Takes over a received datagram and dispatches it.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual constant::NatTable& NatTable() = 0;
  // Whether a connection that names this proxy (or group) can be dispatched to it; callers that
  // name one check first, so that a missing name fails with its own error rather than a
  // connection the tunnel closes.
  virtual bool HasProxy(std::string_view name) const {
    (void)name;
    return true;
  }
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace torvane::constant
