#pragma once
// The "system" upstream: the DNS servers the operating system is configured with (on Linux the
// nameserver lines of resolv.conf), re-read every 5 minutes, each asked over plain UDP, all at
// once. A server missing from more than 12 re-reads in a row is dropped.
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/dns/client.h"

namespace torvane::dns {

ClientPtr NewSystemClient();

// The "dhcp" upstream of an interface: the DNS servers its DHCP server offers (a DISCOVER on the
// interface), asked over UDP out of it; "DNS option not found" when the offer has none.
ClientPtr NewDHCPClient(std::string_view iface);

// The nameserver addresses of a resolv.conf text, in order, without duplicates.
std::vector<std::string> ParseResolvConf(std::string_view text);
// The file the system client reads; tests point it elsewhere. The process's, not a core's: it
// names the machine's resolver configuration, which is the same for every core on the machine.
void SetResolvConfPath(std::string path);
// The system's server addresses, or why they could not be read.
Result<std::vector<std::string>> SystemNameservers();

}  // namespace torvane::dns
