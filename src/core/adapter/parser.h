#pragma once
// `ParseProxy`: the single registry of outbound proxy types. It turns one entry of a proxy list
// (a mapping from the configuration's "proxies" or from a provider's content) into a ready
// `Proxy`: the adapter of its "type", built from the decoded option record, wrapped so that it
// closes itself once unused, inside the alive-state and delay-history wrapper.
#include <functional>
#include <memory>
#include <string>

#include "core/common/yaml/node.h"
#include "core/constant/adapters.h"
#include "core/constant/tunnel.h"

namespace torvane::adapter {

// What the caller hands to every adapter's common options.
struct ProxyOption {
  constant::DialerPtr DialerForAPI;
  std::shared_ptr<constant::Tunnel> TunnelForAPI;
  std::string ProviderName;
};
using ProxyOptionFunc = std::function<void(ProxyOption&)>;

ProxyOptionFunc WithTunnelForAPI(std::shared_ptr<constant::Tunnel> tunnel);
ProxyOptionFunc WithProviderName(std::string name);

// "missing type" when "type" is absent or not a text; "unsupport proxy type: %s" for a type
// outside the registry; otherwise the option decoder's or the constructor's error unchanged.
Result<constant::ProxyPtr> ParseProxy(const yaml::Node& mapping, const std::vector<ProxyOptionFunc>& options = {});

}  // namespace torvane::adapter
