#pragma once
// Transparent-proxy listeners: connections and datagrams that an iptables/nftables TPROXY rule
// delivers to this port keep their original destination as the local address, and go to the
// tunnel with it. The sockets need IP_TRANSPARENT, which takes CAP_NET_ADMIN; without that
// right the start fails with "not supported on current platform".
#include <atomic>
#include <memory>
#include <string>

#include "core/adapter/inbound/addition.h"
#include "core/common/net/conn.h"
#include "core/constant/tunnel.h"

namespace torvane::listener::tproxy {

extern const Error ErrNotSupported;  // "not supported on current platform"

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

class UDPListener {
 public:
  struct State;
  explicit UDPListener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::string& RawAddress() const;
  std::string Address() const;
  Error Close();

 private:
  std::shared_ptr<State> s_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel, adapter::inbound::Additions additions = {});
Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::TunnelPtr tunnel,
                              adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::tproxy
