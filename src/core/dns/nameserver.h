#pragma once
// The address syntax of every configured list of upstream DNS servers: bare addresses and host
// names (plain UDP), "system", and URLs whose scheme names the kind ("udp", "tcp", "tls",
// "https", "http", "quic", "dhcp", "system", "rcode", "tailscale"/"ts"), with a fragment that
// names a proxy (a bare word) and carries key=value parameters joined by "&".
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/dns/resolver.h"

namespace torvane::dns {

// The text with a scheme: "system://", "udp://1.2.3.4", "udp://[::1]", or unchanged.
std::string PureDNSServer(std::string_view s);
// host:port with the default port added when the host carries none.
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view port);
// One record per distinct address, in order; the first bad entry fails the whole list.
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& list,
                                                bool respect_rules, bool prefer_h3);

}  // namespace torvane::dns
