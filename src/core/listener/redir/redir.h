#pragma once
// The redirect listener: connections that the kernel's NAT redirected to this port
// (an iptables/nftables REDIRECT rule) are handed to the tunnel with their original
// destination, read with SO_ORIGINAL_DST. A connection that was not redirected (its original
// destination is this listener itself, or the kernel knows none) is closed.
#include <atomic>
#include <memory>
#include <string>

#include "core/adapter/inbound/addition.h"
#include "core/common/net/conn.h"
#include "core/constant/tunnel.h"

namespace torvane::listener::redir {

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

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel, adapter::inbound::Additions additions = {});

// The destination a redirected connection was sent to before the NAT rule changed it.
Result<net::AddrPort> OriginalDst(int fd);

}  // namespace torvane::listener::redir
