// The DHCP reply reader: any datagram a network sends to port 68, and the DNS servers of its
// option 6.
#include <cstdint>
#include <span>

#include "core/dns/dhcp/dhcp.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = dhcp::ParseReply(std::span<const uint8_t>(data, size));
  if (r) (void)dhcp::DNSServers(r->dns);
  return 0;
}
