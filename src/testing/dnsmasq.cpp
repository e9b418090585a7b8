#include "testing/dnsmasq.h"

namespace torvane::testing {

std::vector<std::string> DnsmasqCommand(uint16_t port, std::string_view name,
                                        std::string_view address, std::string_view listen) {
  return {"dnsmasq",
          "--no-daemon",
          "--keep-in-foreground",
          "--no-resolv",
          "--no-hosts",
          "--conf-file=/dev/null",
          "--listen-address=" + std::string(listen),
          "--bind-interfaces",
          "--port=" + std::to_string(port),
          "--address=/" + std::string(name) + "/" + std::string(address),
          "--user=root",
          "--pid-file="};
}

}  // namespace torvane::testing
