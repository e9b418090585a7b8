#pragma once
// The content parser of proxy providers: content bytes (YAML with a "proxies" list) become a
// list of proxies, selected by type and name patterns, stamped with the provider's dialer proxy,
// rewritten by the provider's override and built with ParseProxy. One parser is built per
// provider; a failure leaves the provider's list as it was.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/adapter/provider/regexp.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/constant/adapters.h"

namespace torvane::adapter::provider {

// One name rewrite of an override: every match of Pattern becomes Target.
struct OverrideProxyNameSchema {
  RegexpPtr Pattern;
  std::string Target;
  static const structure::RecordInfo& Fields();
};

// Changes applied to every proxy of a provider's content; an absent key changes nothing.
struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<OverrideProxyNameSchema> ProxyName;
  static const structure::RecordInfo& Fields();
};

// Applies the override to one proxy mapping in place; "proxy name replace error: %w" when a
// rewrite fails.
Error Apply(const OverrideSchema& override, yaml::Node& entry);

using ProxiesParser =
    std::function<Result<std::vector<constant::ProxyPtr>>(std::span<const uint8_t> content)>;

struct ProxiesParserOption {
  std::string ProviderName;
  proxydialer::TunnelLinkPtr Tunnel;  // handed to every proxy of the content
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  OverrideSchema Override;
  std::string AgeSecretKey;
};

// "invalid excludeFilter regex: %w", "invalid filter regex: %w", "invalid age-secret-key: %w".
Result<ProxiesParser> NewProxiesParser(ProxiesParserOption option);

// The armour header of age-encrypted content.
inline constexpr std::string_view kAgeArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";

}  // namespace torvane::adapter::provider
