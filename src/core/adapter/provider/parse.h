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

// The decoder's error, the range error of "expected-status", the content parser's errors, or
// "unsupport vehicle type: %s". Types "file" and "http" need the content fetcher, which this
// build does not have: they fail with "proxy provider type %s is not available in this build".
// The provider's proxies find their "dialer-proxy" through tunnel once it is linked.
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const yaml::Node& mapping,
                                                                proxydialer::TunnelLinkPtr tunnel);

}  // namespace torvane::adapter::provider
