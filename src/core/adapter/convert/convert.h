#pragma once
// Share links to proxy option maps: a subscription (optionally base64 as a whole) of one link a
// line (ss, ssr, vmess in JSON and URL form, vless, trojan, hysteria, hysteria2/hy2, tuic,
// socks/socks5/socks5h, http/https, anytls, mierus) becomes one mapping per proxy in the form
// the proxy parser reads. Lines that cannot be understood are skipped; names are made unique
// (A, A-01, A-02 ...). The maps name kinds whether or not this build has their adapter.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/encoding/json.h"
#include "core/common/encoding/yaml/node.h"
#include "core/common/runtime/error.h"

namespace torvane::convert {

// The option maps in line order; "convert v2ray subscribe error: format invalid" when no line
// gave one.
Result<std::vector<yaml::Node>> ConvertsV2Ray(std::string_view subscription);

// Makes name unique within one conversion: the second A is A-01, the third A-02.
std::string UniqueName(std::map<std::string, int>& names, const std::string& name);

// A random CDN-like host name for a missing WebSocket Host header.
std::string RandHost();
// Sets "User-Agent" to a random browser's when its first value is missing or empty.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);
// One user agent drawn from the table.
std::string RandUserAgent();

// Maps an XHTTP "extra" object (camel-case keys) onto the XHTTP option keys of xhttp.
void ParseXHTTPExtra(const Json& extra, yaml::Node& xhttp);

}  // namespace torvane::convert
