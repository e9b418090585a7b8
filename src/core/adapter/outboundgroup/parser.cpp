/*
 * Builds a group adapter from one configuration mapping. The mapping is decoded into a
 * GroupCommonOption, which is then completed in place with the include-all lists and the defaults;
 * names are resolved through the caller's two maps, and the finished values are copied into a
 * GroupKindOption for the constructor of the kind. A group can name only what the maps already
 * hold, so an inner group must be parsed and added before an outer one. The group's own provider
 * is written to the provider map here, but adding the group to the proxy map is left to the
 * caller.
 */
#include "core/adapter/outboundgroup/parser.h"

#include <algorithm>

#include "core/adapter/outboundgroup/fallback.h"
#include "core/adapter/outboundgroup/loadbalance.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/urltest.h"
#include "core/adapter/provider/provider.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/common/utils/ranges.h"
#include "core/log/log.h"

namespace torvane::adapter::outboundgroup {

// These are wrapped with %w below, so a caller can test for the kind of error while the text also
// names the group.
const Error ErrFormat = Error::Sentinel("format error");
const Error ErrMissProxy = Error::Sentinel("`use` or `proxies` missing");
const Error ErrDuplicateProvider = Error::Sentinel("duplicate provider name");
const Error ErrUnsupportedType = Error::Sentinel("unsupported type");

// Ties each member to its configuration key; a new shared option needs an entry here as well as a
// member. "tolerance" and "strategy" belong to one kind each and are read from the mapping in
// ParseProxyGroup instead.
const structure::RecordInfo& GroupCommonOption::Fields() {
  using S = GroupCommonOption;
  static const structure::RecordInfo info{
      structure::Field<&S::Name>("Name", R"(group:"name")"),
      structure::Field<&S::Type>("Type", R"(group:"type")"),
      structure::Field<&S::Proxies>("Proxies", R"(group:"proxies,omitempty")"),
      structure::Field<&S::Use>("Use", R"(group:"use,omitempty")"),
      structure::Field<&S::URL>("URL", R"(group:"url,omitempty")"),
      structure::Field<&S::Interval>("Interval", R"(group:"interval,omitempty")"),
      structure::Field<&S::TestTimeout>("TestTimeout", R"(group:"timeout,omitempty")"),
      structure::Field<&S::MaxFailedTimes>("MaxFailedTimes",
                                           R"(group:"max-failed-times,omitempty")"),
      structure::Field<&S::EmptyFallback>("EmptyFallback", R"(group:"empty-fallback,omitempty")"),
      structure::Field<&S::Lazy>("Lazy", R"(group:"lazy,omitempty")"),
      structure::Field<&S::DisableUDP>("DisableUDP", R"(group:"disable-udp,omitempty")"),
      structure::Field<&S::Filter>("Filter", R"(group:"filter,omitempty")"),
      structure::Field<&S::ExcludeFilter>("ExcludeFilter", R"(group:"exclude-filter,omitempty")"),
      structure::Field<&S::ExcludeType>("ExcludeType", R"(group:"exclude-type,omitempty")"),
      structure::Field<&S::ExpectedStatus>("ExpectedStatus",
                                           R"(group:"expected-status,omitempty")"),
      structure::Field<&S::IncludeAll>("IncludeAll", R"(group:"include-all,omitempty")"),
      structure::Field<&S::IncludeAllProxies>("IncludeAllProxies",
                                              R"(group:"include-all-proxies,omitempty")"),
      structure::Field<&S::IncludeAllProviders>("IncludeAllProviders",
                                                R"(group:"include-all-providers,omitempty")"),
      structure::Field<&S::Hidden>("Hidden", R"(group:"hidden,omitempty")"),
      structure::Field<&S::Icon>("Icon", R"(group:"icon,omitempty")"),
  };
  return info;
}

namespace {

constexpr int64_t kDefaultInterval = 300;
// Dials, URL tests and UDP checks recurse once per level of nested groups on a task's small
// stack; a configuration nesting thousands of groups would overflow it. No sound one comes near.
constexpr int64_t kMaxGroupDepth = 100;

// Returns a view into s, so the caller must copy it before changing the string. For " 204 " the
// first kept position is 1 and the last 3, which gives length 3.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Keeps the order and any repeats of names; the first unknown name fails the whole list.
Result<std::vector<constant::ProxyPtr>> GetProxies(const ProxyMap& proxies,
                                                   const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& name : names) {
    auto it = proxies.find(name);
    if (it == proxies.end()) return Errorf("'%s' not found", name);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<constant::provider::ProxyProviderPtr>> GetProviders(
    const ProviderMap& providers, const std::vector<std::string>& names) {
  std::vector<constant::provider::ProxyProviderPtr> out;
  for (const auto& name : names) {
    auto it = providers.find(name);
    if (it == providers.end()) return Errorf("'%s' not found", name);
    // A compatible provider is the private one a group registers under its own name, so naming a
    // group in "use" ends here.
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible)
      return Errorf("proxy group %s can't contains in `use`", name);
    out.push_back(it->second);
  }
  return out;
}

void AddTestUrlToProviders(const std::vector<constant::provider::ProxyProviderPtr>& providers,
                           std::string_view url, const utils::IntRanges<uint16_t>& expected,
                           std::string_view filter, uint64_t interval) {
  // Without a configured URL there is nothing extra for the providers to test.
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval);
}

}  // namespace

// The order of the checks decides which error is reported. The group's own provider is registered
// before the filters and the kind are checked, so an error from those later steps leaves that
// entry in provider_map.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const yaml::Node& mapping, ProxyMap& proxy_map,
                                                  ProviderMap& provider_map,
                                                  const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers) {
  static const auto decoder = structure::NewDecoder({.TagKey = "group", .LenientTypes = true});
  GroupCommonOption option;
  // Set before decoding, so a mapping without "lazy" keeps true and only an explicit false turns
  // it off.
  option.Lazy = true;
  if (Error err = decoder.Decode(mapping, &option);
      err || option.Name.empty() || option.Type.empty())
    return ErrFormat;
  // A reference into option, used in the messages and the lambda below, so option.Name must not be
  // moved from or changed.
  const std::string& name = option.Name;

  // The three keys below are only reported: parsing goes on, and as they are not among the decoded
  // fields they have no effect on the group.
  if (mapping.Find("routing-mark") != nullptr)
    log::Errorln(
        "The group [%s] with routing-mark configuration was removed, please set it directly on the "
        "proxy instead",
        name);
  if (mapping.Find("interface-name") != nullptr)
    log::Errorln(
        "The group [%s] with interface-name configuration was removed, please set it directly on "
        "the proxy instead",
        name);
  if (mapping.Find("dialer-proxy") != nullptr)
    log::Errorln(
        "The group [%s] with dialer-proxy configuration is not allowed, please set it directly on "
        "the proxy instead",
        name);

  // The fallback is looked up for every group, even one that never runs empty, so "COMPATIBLE" has
  // to be in proxy_map before a group without its own setting is parsed.
  if (option.EmptyFallback.empty()) option.EmptyFallback = "COMPATIBLE";
  auto fallback_it = proxy_map.find(option.EmptyFallback);
  if (fallback_it == proxy_map.end())
    return Errorf("%s: empty fallback proxy '%s' not found", name, option.EmptyFallback);
  const constant::ProxyPtr empty_fallback = fallback_it->second;

  if (option.IncludeAll) option.IncludeAllProxies = option.IncludeAllProviders = true;
  // Replaces whatever "use" listed, whereas include-all-proxies below appends to "proxies".
  if (option.IncludeAllProviders) option.Use = all_providers;
  if (option.IncludeAllProxies) {
    // The filter picks from the configured names at this point. Each name is tested once against
    // all the patterns, so matching two of them adds it only once.
    if (!option.Filter.empty()) {
      auto patterns = provider::CompilePatterns(option.Filter);
      if (!patterns.ok()) return Errorf("%s: invalid filter regex: %w", name, patterns.error());
      for (const auto& proxy : all_proxies)
        if (provider::MatchAny(*patterns, proxy)) option.Proxies.push_back(proxy);
    } else {
      option.Proxies.insert(option.Proxies.end(), all_proxies.begin(), all_proxies.end());
    }
    // Reached when the filter matched nothing or no proxies exist; the fallback then becomes an
    // ordinary member and the check below passes.
    if (option.Proxies.empty() && option.Use.empty()) option.Proxies = {option.EmptyFallback};
  }
  if (option.Proxies.empty() && option.Use.empty()) return Errorf("%s: %w", name, ErrMissProxy);

  // The parsed ranges go to the health checks, while the text, trimmed and with "*" for empty, is
  // what the group stores.
  auto expected = utils::NewUnsignedRanges<uint16_t>(option.ExpectedStatus);
  if (!expected.ok()) return Errorf("%s: %w", name, expected.error());
  option.ExpectedStatus = std::string(Trim(option.ExpectedStatus));
  if (option.ExpectedStatus.empty()) option.ExpectedStatus = "*";

  std::vector<constant::provider::ProxyProviderPtr> providers;
  if (!option.Use.empty()) {
    auto used = GetProviders(provider_map, option.Use);
    if (!used.ok()) return Errorf("%s: %w", name, used.error());
    providers = std::move(*used);
    // With its own URL the group asks the used providers to test that too. A negative interval is
    // raised to 0 first, since -1 cast to unsigned would become 18446744073709551615.
    if (!option.URL.empty()) {
      AddTestUrlToProviders(providers, option.URL, *expected, option.Filter,
                            static_cast<uint64_t>(std::max<int64_t>(option.Interval, 0)));
    } else {
      // Without a URL the group adopts the first non-empty one in provider order, so its tests and
      // the provider's refer to the same address.
      for (const auto& p : providers)
        if (std::string url = p->HealthCheckURL(); !url.empty()) {
          option.URL = std::move(url);
          break;
        }
      if (option.URL.empty()) option.URL = std::string(kDefaultTestURL);
    }
  }

  if (!option.Proxies.empty()) {
    auto members = GetProxies(proxy_map, option.Proxies);
    if (!members.ok()) return Errorf("%s: %w", name, members.error());
    // This group would sit one level above its deepest member, so a member at depth 100 is
    // refused. The check runs before anything is registered.
    for (const auto& member : *members) {
      auto group = std::dynamic_pointer_cast<GroupBase>(member->Adapter());
      if (group && group->Depth() >= kMaxGroupDepth)
        return Errorf("%s: groups nested more than %d levels deep", name, kMaxGroupDepth);
    }
    // Groups and configured providers share this map, so a group listing proxies can take neither
    // a provider's name nor that of an earlier group with its own provider.
    if (provider_map.count(name)) return Errorf("%s: %w", name, ErrDuplicateProvider);
    if (option.URL.empty()) option.URL = std::string(kDefaultTestURL);
    // A manually selected group gets no periodic test unless one is configured. The default
    // applies to the group's own provider only, as the used ones were given the configured
    // interval above.
    if (option.Interval == 0 && option.Type != "select" && option.Type != "relay")
      option.Interval = kDefaultInterval;
    // Must come before the next statement, which moves the member list away.
    auto hc = provider::NewHealthCheck(
        *members, option.URL, static_cast<uint64_t>(std::max<int64_t>(option.TestTimeout, 0)),
        static_cast<uint64_t>(std::max<int64_t>(option.Interval, 0)), option.Lazy, *expected);
    auto own = provider::NewCompatibleProvider(name, std::move(*members), hc);
    if (!own.ok()) return Errorf("%s: %w", name, own.error());
    // Put first so that the listed proxies come before the members of the used providers.
    providers.insert(providers.begin(), *own);
    provider_map[name] = *own;
  }

  // Captures by reference and is called once the URL, status and providers are final. It runs only
  // for known kinds, so an unknown type is reported as such even when a filter is invalid too.
  auto kind_option = [&]() -> Result<GroupKindOption> {
    auto filters = CompileGroupFilters(option.Filter, option.ExcludeFilter, option.ExcludeType);
    if (!filters.ok()) return Errorf("%s: %w", name, filters.error());
    GroupKindOption k;
    k.Base.Name = name;
    k.Base.Hidden = option.Hidden;
    k.Base.Icon = option.Icon;
    k.Base.TestTimeout = option.TestTimeout;
    k.Base.MaxFailedTimes = option.MaxFailedTimes;
    k.Base.EmptyFallback = empty_fallback;
    k.Base.Providers = providers;
    k.Filters = std::move(*filters);
    k.DisableUDP = option.DisableUDP;
    k.TestUrl = option.URL;
    k.ExpectedStatus = option.ExpectedStatus;
    return k;
  };

  const std::string& type = option.Type;
  if (type == "select" || type == "url-test" || type == "fallback" || type == "load-balance") {
    auto k = kind_option();
    if (!k.ok()) return k.error();
    if (type == "select") return constant::ProxyAdapterPtr(NewSelector(std::move(*k)));
    if (type == "fallback") return constant::ProxyAdapterPtr(NewFallback(std::move(*k)));
    if (type == "url-test") {
      uint16_t tolerance = 0;
      // The cast keeps the low 16 bits: 70000 becomes 70000 - 65536 = 4464. A quoted number is a
      // string, not an integer, and leaves 0.
      if (const yaml::Node* t = mapping.Find("tolerance"); t != nullptr && t->IsInteger())
        tolerance =
            static_cast<uint16_t>(t->IsInt() ? static_cast<uint64_t>(t->AsInt()) : t->AsUint());
      return constant::ProxyAdapterPtr(NewURLTest(std::move(*k), tolerance));
    }
    // Stays in force when "strategy" is missing or is not a string; any other text is judged by
    // NewLoadBalance.
    std::string strategy = "consistent-hashing";
    if (const yaml::Node* s = mapping.Find("strategy"); s != nullptr && s->IsString())
      strategy = s->Text();
    auto lb = NewLoadBalance(std::move(*k), strategy);
    if (!lb.ok()) return lb.error();
    return constant::ProxyAdapterPtr(*lb);
  }
  if (type == "relay")
    return Errorf(
        "%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
        ErrUnsupportedType, name);
  return Errorf("%w: %s", ErrUnsupportedType, type);
}

// An empty member list is an error, which comes from NewCompatibleProvider and is passed on.
Result<constant::provider::ProxyProviderPtr> NewDefaultProvider(
    const std::vector<constant::ProxyPtr>& members) {
  auto hc = provider::NewHealthCheck(members, "", provider::kDefaultTestTimeoutMs, 0, true, {});
  auto pd = provider::NewCompatibleProvider("default", members, hc);
  if (!pd.ok()) return pd.error();
  return constant::provider::ProxyProviderPtr(*pd);
}

constant::ProxyAdapterPtr NewGlobalSelector(const constant::ProxyPtr& compatible,
                                            const constant::provider::ProxyProviderPtr& provider) {
  // Only the name, fallback and provider are filled in; with no filters set, the selector offers
  // the provider's members as they are.
  GroupKindOption k;
  k.Base.Name = "GLOBAL";
  k.Base.EmptyFallback = compatible;
  k.Base.Providers = {provider};
  return NewSelector(std::move(k));
}

}  // namespace torvane::adapter::outboundgroup
