#pragma once
// The dialer of the DNS upstreams: directly (bound to the interface that the proxy name names
// when no proxy has that name), through a fixed adapter, through the proxy or group of that
// name, or through whatever the rules choose for the upstream's address ("RULES"). Installed
// into the resolver by the executor.
#include <memory>
#include <string>

#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/tunnel/tunnel.h"

namespace torvane::tunnel {

constant::DialerPtr NewDNSDialer(TunnelPtr tunnel, resolver::ResolverPtr r,
                                 constant::ProxyAdapterPtr adapter, std::string proxy_name);

}  // namespace torvane::tunnel
