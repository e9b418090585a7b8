#pragma once
// `BindPacketConn` presents a packet connection that talks to one remote address as a stream
// connection, so that dialing UDP through a proxy can return a connection: every write goes to
// the bound address, every read takes one datagram (the sender is ignored).
#include "core/common/net/packet/packet.h"

namespace torvane::net {

class BindPacketConn final : public Conn {
 public:
  BindPacketConn(packet::EnhancePacketConnPtr pc, Addr remote)
      : pc_(std::move(pc)), remote_(std::move(remote)) {}

  IoResult Read(std::span<uint8_t> p) override;
  // One datagram in a pooled buffer, without its sender.
  struct WaitReadResult {
    pool::Buffer data;
    Error err;
  };
  WaitReadResult WaitRead();
  IoResult Write(std::span<const uint8_t> p) override { return pc_->WriteTo(p, remote_); }
  Error Close() override { return pc_->Close(); }
  // The packet connection's address; the UDP address 0.0.0.0:0 when it has none.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

  const packet::EnhancePacketConnPtr& PacketConn() const { return pc_; }

 private:
  packet::EnhancePacketConnPtr pc_;
  Addr remote_;
};

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, Addr remote);

// An address with a network name and text of its own that still carries the underlying address.
inline Addr NewCustomAddr(std::string network, std::string address, const Addr& raw) {
  return Addr(std::move(network), std::move(address), raw.AddrPort());
}

}  // namespace torvane::net
