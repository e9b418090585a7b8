#pragma once
// For tests: dnsmasq's command line as the tests run it: in the foreground on LISTEN:PORT, no
// upstream, no hosts file, answering NAME (and its subdomains) with ADDRESS. Start it with a
// Peer on a UDP port.
#include <cstdint>
#include <string>
#include <vector>

namespace torvane::testing {

inline std::vector<std::string> DnsmasqCommand(uint16_t port, const std::string& listen,
                                               const std::string& name,
                                               const std::string& address) {
  return {"dnsmasq",
          "--no-daemon",
          "--keep-in-foreground",
          "--no-resolv",
          "--no-hosts",
          "--conf-file=/dev/null",
          "--listen-address=" + listen,
          "--bind-interfaces",
          "--port=" + std::to_string(port),
          "--address=/" + name + "/" + address,
          "--user=root",
          "--pid-file="};
}

}  // namespace torvane::testing
