#pragma once
// The redirect listener: connections that the kernel's NAT redirected to this port
// (an iptables/nftables REDIRECT rule) are handed to the tunnel with their original
// destination, read with SO_ORIGINAL_DST. A connection that was not redirected (its original
// destination is this listener itself, or the kernel knows none) is closed.
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/constant/tunnel.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/serve/serve.h"

namespace torvane::listener::redir {

using Listener = serve::StreamListener;
using ListenerPtr = serve::StreamListenerPtr;

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// The destination a redirected connection was sent to before the NAT rule changed it.
Result<net::AddrPort> OriginalDst(int fd);

}  // namespace torvane::listener::redir
