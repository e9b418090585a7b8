#pragma once
// In-process connections: the core's own code (its HTTP client, the protocol servers' fallbacks)
// gets a connection that enters the tunnel as if a local application had connected.
#include <string_view>

#include "core/common/net/conn.h"
#include "core/constant/tunnel.h"

namespace torvane::listener::inner {

// Stores the tunnel that HandleTcp serves through by default (the executor sets it), in the
// running core's listener set.
void New(constant::TunnelPtr tunnel);
constant::TunnelPtr Tunnel();

// One end of a pipe whose other end the tunnel serves with kind Inner, destination address
// ("host:port") and, when proxy is not empty, that special proxy. "tunnel uninitialized" without
// a tunnel, "proxy NAME not found" when the tunnel knows no such proxy, the address's parse error
// when it does not split.
Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, std::string_view address,
                               std::string_view proxy);

}  // namespace torvane::listener::inner
