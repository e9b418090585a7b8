#pragma once
// Applies a parsed configuration to the running core, in a fixed order under one lock: log
// level, tunnel suspended, users, proxies and groups, rules, general settings, local listeners,
// fixed-target forwards; then the tunnel passes the core's own connections (inner) and finally
// every connection (running). Whole tables are swapped; nothing is edited in place, so live
// connections never wait for an apply.
//
// Steps whose subsystems are not built yet (certificates, sniffer, hosts, DNS, TUN, providers,
// the cache file, geo updates) keep their place here and act once those land.
#include "core/config/parse/config.h"

namespace torvane::hub::executor {

// Puts cfg into force. With force the port listeners are re-created and the LAN settings
// re-read; without it they stay as the last forced apply left them. Listeners whose settings
// did not change keep their sockets.
void ApplyConfig(const config::Config& cfg, bool force);

// Suspends the tunnel, closes the built-in listeners, the named listeners and the forwards, and
// closes every tracked connection.
void Shutdown();

}  // namespace torvane::hub::executor
