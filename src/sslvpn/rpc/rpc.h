#pragma once
// The connect steps strung together, and the disconnect.
#include "sslvpn/vpn/tunnel.h"

namespace torvane::sslvpn::rpc {

// Local interface, authentication, tunnel. On failure the caller disconnects.
Error Connect(vpn::Client& c);
// Marks the close as the user's, resets the routes and closes the connection session, the
// gateway connection and the adapter, as far as they exist. Safe to call twice.
void DisConnect(vpn::Client& c);

}  // namespace torvane::sslvpn::rpc
