#pragma once
// `ParseProxy`: the single registry of outbound proxy types. It turns one entry of a proxy list
// (a mapping from the configuration's "proxies" or from a provider's content) into a ready
// `Proxy`: the adapter of its "type", built from the decoded option record, wrapped so that it
// closes itself once unused, inside the alive-state and delay-history wrapper.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/adapter/outbound/kind.h"
#include "core/common/encoding/yaml/node.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/constant/adapters.h"

namespace torvane::adapter {

// What the caller hands to every adapter's common options.
using ProxyOption = outbound::KindOptions;
using ProxyOptionFunc = std::function<void(ProxyOption&)>;

// The link through which the adapter's "dialer-proxy" finds its tunnel.
ProxyOptionFunc WithTunnelForAPI(proxydialer::TunnelLinkPtr link);
ProxyOptionFunc WithProviderName(std::string name);

// "missing type" when "type" is absent or not a text; "unsupport proxy type: %s" for a type
// outside the registry; otherwise the option decoder's or the constructor's error unchanged.
Result<constant::ProxyPtr> ParseProxy(const yaml::Node& mapping,
                                      const std::vector<ProxyOptionFunc>& options = {});

// True for a "type" word of the system's proxy kinds that this build has no adapter for
// (ParseProxy refuses it as an unsupported type); false for the built kinds and for words that
// name no kind at all.
bool IsKindNotBuilt(std::string_view type);

}  // namespace torvane::adapter
