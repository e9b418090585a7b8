#pragma once
// DHCPv4 (RFC 2131, options RFC 2132): the DISCOVER a client broadcasts and the reader of the
// replies it gets, and the discovery of the DNS servers an interface's DHCP server offers.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"

namespace torvane::dhcp {

constexpr uint8_t kDiscover = 1;
constexpr uint8_t kOffer = 2;
constexpr uint8_t kOptionDNS = 6;
constexpr uint8_t kOptionParameterList = 55;

// A DHCPDISCOVER for the hardware address (at most 16 bytes) with transaction id xid, the
// broadcast flag set, asking for the subnet mask, router, domain name and DNS servers (6).
Result<std::vector<uint8_t>> BuildDiscover(std::span<const uint8_t> hardware, uint32_t xid);

struct Reply {
  uint8_t op = 0;
  uint32_t xid = 0;
  uint8_t message_type = 0;  // option 53; 0 when missing
  bool has_dns = false;      // option 6 present
  std::vector<uint8_t> dns;  // option 6's value (several occurrences joined, RFC 3396)
};

// Reads a BOOTP/DHCP message: nullopt when it is too short, has no magic cookie, or its options
// run past the end.
std::optional<Reply> ParseReply(std::span<const uint8_t> b);

// The IPv4 addresses of an option 6 value, 4 bytes each; a trailing part shorter than 4 bytes is
// dropped.
std::vector<net::IP> DNSServers(std::span<const uint8_t> value);

extern const Error ErrNoDNSOption;    // "DNS option not found"
extern const Error ErrNotResponding;  // "DHCP not responding"

// Broadcasts a DISCOVER out of the interface and returns the DNS servers of the first OFFER
// that answers it; "DNS option not found" when that OFFER carries none, "DHCP not responding"
// when ctx ends first.
Result<std::vector<net::IP>> ResolveDNSFromDHCP(const ContextPtr& ctx, std::string_view iface);

}  // namespace torvane::dhcp
