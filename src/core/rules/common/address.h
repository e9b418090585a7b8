#pragma once
// What the address rules share: the side of the connection they look at, the lazy resolution
// of the destination, and the LAN test of GEOIP "lan".
#include <functional>

#include "core/common/net/addr.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"

namespace torvane::rules::common {

// The address a rule looks at: the source for a source rule, else the destination, which is
// resolved first (through the helper's ResolveIP) unless the rule says no-resolve.
const net::IP& RuleAddress(constant::Metadata& m, const constant::RuleMatchHelper& helper,
                           bool isSource, bool noResolve);

// Private, unspecified, loopback, multicast and link-local addresses, and the broadcast address
// of the fake-IP range when the DNS layer has installed its test.
bool IsLan(const net::IP& ip);
// Installed by the DNS layer with the fake-IP pool (none: no fake-IP broadcast address).
void SetFakeIPBroadcastTest(std::function<bool(const net::IP&)> test);

}  // namespace torvane::rules::common
