#pragma once
// Fixed-target forwards: a TCP listener or a UDP socket whose every connection or datagram goes
// to one configured target, optionally through one named proxy or group. No LAN gate and no
// authentication apply.
#include <atomic>
#include <memory>
#include <string>

#include "core/adapter/inbound/addition.h"
#include "core/common/net/conn.h"
#include "core/constant/tunnel.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::forward {

class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::string& RawAddress() const;
  std::string Address() const;
  Error Close();

 private:
  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

class PacketConn {
 public:
  struct State;
  explicit PacketConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::string& RawAddress() const;
  std::string Address() const;
  Error Close();

 private:
  std::shared_ptr<State> s_;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// "invalid target address %s" when target is not host:port; the socket is closed again then.
Result<ListenerPtr> New(std::string_view addr, std::string_view target, std::string_view proxy,
                        constant::TunnelPtr tunnel, adapter::inbound::Additions additions = {});
Result<PacketConnPtr> NewUDP(std::string_view addr, std::string_view target, std::string_view proxy,
                             constant::TunnelPtr tunnel, adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::forward
