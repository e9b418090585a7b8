#pragma once
// dnsmasq as a test peer: one name answered with one address, nothing else read (no resolv.conf,
// hosts file or configuration file), in the foreground on the port the peer was given.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::testing {

// The command line of dnsmasq on listen:port that answers name with address.
std::vector<std::string> DnsmasqCommand(uint16_t port, std::string_view name,
                                        std::string_view address,
                                        std::string_view listen = "127.0.0.1");

}  // namespace torvane::testing
