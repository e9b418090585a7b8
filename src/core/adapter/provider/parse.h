#pragma once
// `ParseProxyProvider`: one entry of "proxy-providers" becomes a provider: the entry decoded with
// the "provider" tag, its health check, its content parser, and the provider of its "type".
#include <memory>
#include <string>

#include "core/common/encoding/yaml/node.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/constant/provider/provider.h"

namespace torvane::adapter::provider {

// "unsupport vehicle type"
extern const Error ErrUnsupportVehicleType;

// The decoder's error, the range error of "expected-status", the content parser's errors, a
// path outside the home folder and SAFE_PATHS (ErrNotSafePath), or "unsupport vehicle type: %s".
// An "http" entry without "path" keeps its copy at home/proxies/<MD5 of the URL>.
// The provider's proxies find their "dialer-proxy" through tunnel once it is linked.
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const yaml::Node& mapping,
                                                                proxydialer::TunnelLinkPtr tunnel);

}  // namespace torvane::adapter::provider
