#pragma once
// The "tailscale" upstream ("tailscale://NAME", "ts://NAME"): queries go to the DNS of the
// Tailscale proxy of that name, which registers its node's DNS here when it is built and
// removes it when it is closed. The registry is the process's: a name server may be parsed
// before the proxy it names exists, and it works as soon as the proxy registers.
#include <functional>
#include <string>

#include "core/dns/client.h"

namespace torvane::dns {

// Registers client under a Tailscale proxy name, replacing an earlier registration of that name.
// The returned function removes this registration only: once the name was registered again
// (a reloaded proxy), removing the older one leaves the newer in place.
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, ClientPtr client);

// The upstream that forwards to the client registered under name; without one, each query
// fails with "proxy %q does not provide Tailscale DNS".
ClientPtr NewTailscaleClient(std::string name);

}  // namespace torvane::dns
