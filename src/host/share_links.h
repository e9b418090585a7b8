#pragma once
// A subscription of share links turned into a whole configuration text that the page can store
// and start: the nodes, a DNS section, the "Proxy" and "Auto" groups and a fixed rule list,
// behind a comment header that marks the text as generated.
#include <string>
#include <string_view>

#include "core/common/encoding/yaml/node.h"
#include "core/common/runtime/error.h"

namespace torvane::host {

// Share links, or a YAML node list (a "proxies" sequence without "proxy-groups" and "rules"),
// into the generated configuration. The converter's error unchanged, or "converted
// subscription did not contain proxy names".
Result<std::string> TorvaneConvertShareLinks(std::string_view text);

// Whether a node name is a provider's traffic or expiry notice rather than a node.
bool IsSubscriptionInfoProxyName(std::string_view name);

// Block-style YAML with four spaces a level, list items indented under their key, the keys of
// every mapping sorted, no document marker.
std::string EmitSortedYaml(const yaml::Node& doc);

}  // namespace torvane::host
