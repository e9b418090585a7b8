#pragma once
// Transparent-proxy listeners: connections and datagrams that an iptables/nftables TPROXY rule
// delivers to this port keep their original destination as the local address, and go to the
// tunnel with it. The sockets need IP_TRANSPARENT, which takes CAP_NET_ADMIN; without that
// right the start fails with "not supported on current platform".
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/constant/tunnel.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/serve/serve.h"

namespace torvane::listener::tproxy {

extern const Error ErrNotSupported;  // "not supported on current platform"

using Listener = serve::StreamListener;
using ListenerPtr = serve::StreamListenerPtr;
using UDPListener = serve::PacketListener;
using UDPListenerPtr = serve::PacketListenerPtr;

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});
Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::TunnelPtr tunnel,
                              adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::tproxy
