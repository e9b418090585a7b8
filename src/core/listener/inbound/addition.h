#pragma once
// Additions: small edits that a listener applies, in order, to the metadata of every connection
// or packet it accepts (its inbound name, the user, a sub-rule set, a forced proxy, addresses).
#include <functional>
#include <string>
#include <vector>

#include "core/common/net/addr.h"
#include "core/constant/metadata.h"

namespace torvane::adapter::inbound {

using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

// Applies the additions in order; a later one overwrites what an earlier one wrote.
void ApplyAdditions(constant::Metadata& m, const Additions& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
// An empty name clears the field.
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
// The destination, through SetRemoteAddr.
Addition WithDstAddr(net::Addr addr);
// SrcIP and SrcPort from the address; an address that cannot be read changes nothing.
Addition WithSrcAddr(net::Addr addr);
// InIP and InPort the same way.
Addition WithInAddr(net::Addr addr);
// Changes nothing; holds a place that a later step fills in.
Addition Placeholder();

}  // namespace torvane::adapter::inbound
