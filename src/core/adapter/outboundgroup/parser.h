#pragma once
// `ParseProxyGroup`: one mapping of "proxy-groups" becomes a group. The members named in
// "proxies" go into a compatible provider of the group's own (registered under the group's
// name), the providers of "use" are resolved, "include-all" and the defaults are applied, and
// the kind of "type" is built. Also the built-in "default" provider and the GLOBAL selector.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"
#include "core/constant/adapters.h"
#include "core/constant/provider/provider.h"

namespace torvane::adapter::outboundgroup {

// The test URL of groups and health checks that configure none.
inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

extern const Error ErrFormat;             // "format error"
extern const Error ErrMissProxy;          // "`use` or `proxies` missing"
extern const Error ErrDuplicateProvider;  // "duplicate provider name"
extern const Error ErrUnsupportedType;    // "unsupported type"

// The keys every group shares, decoded with the "group" tag.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = false;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  static const structure::RecordInfo& Fields();
};

using ProxyMap = std::map<std::string, constant::ProxyPtr, std::less<>>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;

// proxies holds the built-ins, the configured proxies and the groups parsed so far; providers
// the configured providers and the groups' own ones (this group's is added). all_proxies and
// all_providers are the configured names, sorted.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const yaml::Node& mapping, ProxyMap& proxies,
                                                  ProviderMap& providers,
                                                  const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers);

// The "default" provider over the global members: no test URL, no interval, lazy.
Result<constant::provider::ProxyProviderPtr> NewDefaultProvider(
    const std::vector<constant::ProxyPtr>& members);
// The GLOBAL selector over one provider, with compatible as its empty-fallback member.
constant::ProxyAdapterPtr NewGlobalSelector(const constant::ProxyPtr& compatible,
                                            const constant::provider::ProxyProviderPtr& provider);

}  // namespace torvane::adapter::outboundgroup
