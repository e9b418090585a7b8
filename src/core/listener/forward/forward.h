#pragma once
// Fixed-target forwards: a TCP listener or a UDP socket whose every connection or datagram goes
// to one configured target, optionally through one named proxy or group. No LAN gate and no
// authentication apply.
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/constant/tunnel.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/serve/serve.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::forward {

using Listener = serve::StreamListener;
using ListenerPtr = serve::StreamListenerPtr;
using PacketConn = serve::PacketListener;
using PacketConnPtr = serve::PacketListenerPtr;

// "invalid target address %s" when target is not host:port; the socket is closed again then.
Result<ListenerPtr> New(std::string_view addr, std::string_view target, std::string_view proxy,
                        constant::TunnelPtr tunnel, adapter::inbound::Additions additions = {});
Result<PacketConnPtr> NewUDP(std::string_view addr, std::string_view target, std::string_view proxy,
                             constant::TunnelPtr tunnel,
                             adapter::inbound::Additions additions = {});

}  // namespace torvane::listener::forward
