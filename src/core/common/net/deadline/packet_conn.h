#pragma once
// Read-deadline emulation for packet connections, the datagram twin of deadline::Conn. Two read
// styles share one slot and one deadline: ReadFrom (into the caller's bytes) and WaitReadFrom
// (a pooled buffer). A background result waits for a reader of its own style; a reader of the
// other style waits until it is taken.
#include <memory>

#include "core/common/net/packet/packet.h"

namespace torvane::net::deadline {

namespace detail {
struct PacketSlot;
}

class NetPacketConn final : public packet::EnhanceWrapper {
 public:
  explicit NetPacketConn(packet::EnhancePacketConnPtr inner);
  ~NetPacketConn() override;

  IoResult ReadFrom(std::span<uint8_t> p, Addr& from) override;
  packet::WaitReadResult WaitReadFrom() override;
  Error SetReadDeadline(TimePoint t) override;
  bool ReaderReplaceable() const override;
  // This connection handles read deadlines itself.
  bool NeedAdditionalReadDeadline() const { return false; }

 private:
  std::shared_ptr<detail::PacketSlot> slot_;
};

std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr pc);
inline packet::EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  return NewNetPacketConn(std::move(pc));
}

}  // namespace torvane::net::deadline
