#pragma once
// The mixed listener: one TCP port for SOCKS4, SOCKS5 and HTTP proxy clients, told apart by the
// first byte of each connection (4 and 5 are SOCKS, anything else is HTTP).
#include <string_view>

#include "core/listener/socks/socks.h"

namespace torvane::listener::mixed {

using Listener = socks::Listener;
using ListenerPtr = socks::ListenerPtr;

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});
Result<ListenerPtr> NewWithConfig(const config::AuthServer& settings, constant::TunnelPtr tunnel,
                                  adapter::inbound::Additions additions = {});

// Serves one connection of the mixed port.
void HandleConn(net::ConnPtr conn, const constant::TunnelPtr& tunnel,
                const authstore::AuthStorePtr& store, const adapter::inbound::Additions& additions);

}  // namespace torvane::listener::mixed
