/*
 * Lets code that expects a stream connection use a packet connection bound to one remote address;
 * NewBindPacketConn first wraps it as an enhanced one, which WaitRead needs.
 */
#include "core/common/net/bind_packet_conn.h"

namespace torvane::net {

IoResult BindPacketConn::Read(std::span<uint8_t> p) {
  Addr from;
  return pc_->ReadFrom(p, from);
}

BindPacketConn::WaitReadResult BindPacketConn::WaitRead() {
  packet::WaitReadResult r = pc_->WaitReadFrom();
  return {std::move(r.data), std::move(r.err)};
}

Addr BindPacketConn::LocalAddr() const {
  Addr a = pc_->LocalAddr();
  // An address without a network name counts as absent.
  if (a.IsValid()) return a;
  return Addr::UDP({IP::IPv4Unspecified(), 0});
}

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, Addr remote) {
  return std::make_shared<BindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)),
                                          std::move(remote));
}

}  // namespace torvane::net
