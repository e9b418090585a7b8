#pragma once
// The parse pipeline: a `RawConfig` becomes the `Config` that the executor applies.
//
// Sections are parsed in one fixed order because later ones refer to what earlier ones made
// (rules name proxies and rule providers, forwards name proxies). The candidate general
// settings are handed to the section parsers as a parse-local view (`ParseScope`); nothing
// process-wide changes while a configuration is parsed, so a verify-only parse, a parse that
// fails or two parses at once leave the live settings and the running tunnel alone. The proxies
// of a configuration reach a tunnel ("dialer-proxy") only through the configuration's
// `TunnelLink`, which the executor links when it applies the `Config`; callers that parse and
// then apply hold `ConfigMutex()` around both.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/outboundgroup/parser.h"
#include "core/common/auth/auth.h"
#include "core/common/encoding/json.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/common/utils/ranges.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/config/raw_config.h"
#include "core/config/tun_record.h"
#include "core/constant/adapters.h"
#include "core/constant/listener.h"
#include "core/constant/matcher.h"
#include "core/constant/provider/provider.h"
#include "core/constant/rule.h"
#include "core/constant/sniffer/settings.h"
#include "core/dns/fakeip/pool.h"
#include "core/listener/config/protocol_servers.h"
#include "core/rules/cidr/ipcidr_set.h"
#include "core/rules/common/base.h"
#include "core/rules/process/process.h"
#include "core/rules/trie/domain_trie.h"
#include "core/tunnel/mode.h"

namespace torvane::config {

struct GeoXUrl {
  std::string GeoIp, Mmdb, ASN, GeoSite;
};

// The TUIC server's record is the listeners' own.
using TuicServer = ::torvane::listener::config::TuicServer;

struct General {
  // Inbound
  int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  TunRecord Tun;
  TuicServer Tuic;
  std::string ShadowSocksConfig, VmessConfig;
  std::vector<std::string> Authentication;  // filled by the executor's snapshot only
  std::vector<net::Prefix> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false, InboundMPTCP = false;
  // Own settings
  tunnel::TunnelMode Mode;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel;
  bool IPv6 = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader, GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode;
  bool Sniffing = false;  // filled by the executor's snapshot only
  std::string GlobalUA;
  bool ETagSupport = false;
  int64_t KeepAliveIdle = 0, KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  int64_t MaxOpenConnections = 0;  // 0: no limit of its own (descriptors still bound accepts)
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController, ExternalControllerTLS, ExternalControllerUnix,
      ExternalControllerPipe;
  std::string ExternalUI, ExternalUIURL, ExternalUIName, ExternalDohServer, Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICDisableGSO = false, QUICDisableECN = false, IP4PEnable = false;
};
struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};
struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0, Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};
struct Profile {
  bool StoreSelected = false, StoreFakeIP = false;
};
struct TLS {
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> CustomTrustCert;
};

// A fixed answer of the hosts table: addresses, or another name whose answer it borrows.
struct HostValue {
  bool IsDomain = false;
  std::vector<net::IP> IPs;
  std::string Domain;
  bool operator==(const HostValue&) const = default;
};
// "value is empty"; one element: an address (IPv4-mapped unmapped) or an alias cleaned of
// outer dots that must hold a dot ("invalid domain"); several: addresses only.
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
using HostsTree = trie::DomainTrie<HostValue>;

using ProxyTable = std::map<std::string, constant::ProxyPtr, std::less<>>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;
using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr, std::less<>>;
// Shared: SUB-RULE rules reach the lists through a weak reference while the configuration holds
// them.
using SubRuleTable = rules::common::SubRulesMap;
using SubRuleTablePtr = rules::common::SubRulesPtr;
using ListenerTable = std::map<std::string, constant::InboundListenerPtr, std::less<>>;

// The sniffer settings: the kinds to sniff with their ports, and the lists that force or skip it
// (the record the dispatcher takes).
using SnifferConfig = constant::sniffer::KindConfig;
using SnifferSettings = constant::sniffer::Config;

// The fake-IP part of the DNS section: the checked ranges (invalid when not given) and, in
// fake-ip mode, the filter. The executor builds the pools from them.
struct FakeIPSettings {
  net::Prefix Range;
  net::Prefix Range6;
  fakeip::SkipperPtr Skipper;
};

struct Config {
  std::shared_ptr<config::General> General;
  std::shared_ptr<config::Controller> Controller;
  std::shared_ptr<config::Experimental> Experimental;
  std::shared_ptr<config::IPTables> IPTables;
  std::shared_ptr<config::NTP> NTP;
  RawDNS DNS;  // the raw DNS section until the DNS parser takes it over
  FakeIPSettings FakeIP;
  std::shared_ptr<HostsTree> Hosts;
  std::shared_ptr<config::Profile> Profile;
  std::vector<constant::RulePtr> SuperRules;
  std::vector<constant::RulePtr> Rules;
  SubRuleTablePtr SubRules;
  std::vector<auth::AuthUser> Users;
  ProxyTable Proxies;
  ListenerTable Listeners;
  ProviderTable Providers;
  RuleProviderTable RuleProviders;
  std::vector<Tunnel> Tunnels;
  SnifferSettings Sniffer;
  std::shared_ptr<config::TLS> TLS;
  // Through which this configuration's proxies and providers find the tunnel they dial
  // "dialer-proxy" through; unlinked until the executor applies the configuration.
  proxydialer::TunnelLinkPtr TunnelLink;
};

// The JSON forms of the control API: names as the configuration keys, enumerations as their
// words, prefixes as CIDR text. The TUN record leaves out empty values except the keys that
// always show; the TUIC record leaves out its empty optional values.
Json GeneralJson(const General& g);
Json TunJson(const TunRecord& tun);
Json TuicJson(const TuicServer& t);

// Sections read but not yet put into `Config` in parsed form; `torvane -t` names them.
const std::vector<std::string>& SectionsNotApplied();

// The lock every caller of a parse followed by an apply holds for the whole change.
std::mutex& ConfigMutex();

Result<Config> ParseRawConfig(RawConfig raw);
// UnmarshalRawConfig, then ParseRawConfig; a read error comes back unchanged.
Result<Config> Parse(std::string_view text);

// ---- section parsers ----

// What section parsers may read of the configuration being parsed.
struct ParseScope {
  const config::General& General;
  const proxydialer::TunnelLinkPtr& TunnelLink;
};

Result<config::General> ParseGeneral(const RawConfig& raw);
Result<config::Controller> ParseController(const RawConfig& raw);
// A line without ":" is skipped with a warning naming its position.
std::vector<auth::AuthUser> ParseAuthentication(const std::vector<std::string>& lines);
bool VerifyIP6();

struct ProxiesResult {
  ProxyTable proxies;
  ProviderTable providers;
};
Result<ProxiesResult> ParseProxies(RawConfig& raw, const ParseScope& scope);
Error ProxyGroupsDagSort(std::vector<yaml::Node>& groups);
Error ValidateDialerProxies(const ProxyTable& proxies);
Result<ListenerTable> ParseListeners(const RawConfig& raw);

Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw);
Result<SubRuleTablePtr> ParseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                      const RuleProviderTable& ruleProviders);
Error VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                      std::vector<std::string> path);
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines,
                                                  const ProxyTable& proxies,
                                                  const RuleProviderTable& ruleProviders,
                                                  const SubRuleTablePtr& subRules,
                                                  std::string_view listName);

Result<std::shared_ptr<HostsTree>> ParseHosts(const RawConfig& raw);

Result<SnifferSettings> ParseSniffer(const RawSniffer& raw, const RuleProviderTable& ruleProviders);

Result<std::vector<constant::IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& entries,
                                                        std::unique_ptr<cidr::IpCidrSet> set,
                                                        std::string_view label,
                                                        const RuleProviderTable& ruleProviders);
Result<std::vector<constant::DomainMatcherPtr>> ParseDomain(
    const std::vector<std::string>& entries, std::unique_ptr<trie::DomainTrie<>> tree,
    std::string_view label, const RuleProviderTable& ruleProviders);
Result<constant::IpMatcherPtr> ParseIPRuleSet(std::string_view name, std::string_view label,
                                              const RuleProviderTable& ruleProviders);
Result<constant::DomainMatcherPtr> ParseDomainRuleSet(std::string_view name, std::string_view label,
                                                      const RuleProviderTable& ruleProviders);

// ---- kinds built by other subsystems, registered by them ----

// The common options of a proxy group, as the dependency sort reads them.
using GroupCommonOption = adapter::outboundgroup::GroupCommonOption;

// "unsupported type"
inline const Error& ErrUnsupportedGroupType = adapter::outboundgroup::ErrUnsupportedType;

// The builders that the group, provider, rule-provider and listener subsystems register. An
// unset group, provider, default-provider, GLOBAL or listener builder means that subsystem's
// own; an unset rule-provider builder makes its section fail.
struct SectionBuilders {
  std::function<Result<constant::ProxyAdapterPtr>(
      const yaml::Node& mapping, ProxyTable& proxies, ProviderTable& providers,
      const std::vector<std::string>& proxyNames, const std::vector<std::string>& providerNames)>
      ParseProxyGroup;
  std::function<Result<constant::provider::ProxyProviderPtr>(const std::string& name,
                                                             const yaml::Node& mapping)>
      ParseProxyProvider;
  // The "default" provider over the global members and the "GLOBAL" selector over it.
  std::function<Result<constant::provider::ProxyProviderPtr>(
      const std::vector<constant::ProxyPtr>& members)>
      NewDefaultProvider;
  std::function<constant::ProxyAdapterPtr(const constant::ProxyPtr& compatible,
                                          const constant::provider::ProxyProviderPtr& provider)>
      NewGlobalSelector;
  std::function<Result<constant::provider::RuleProviderPtr>(const std::string& name,
                                                            const yaml::Node& mapping)>
      ParseRuleProvider;
  // Unset: the listener subsystem's own ParseListener.
  std::function<Result<constant::InboundListenerPtr>(const yaml::Node& mapping)> ParseListener;
};
// Replaces the registered builders (tests and the subsystems at start-up).
void SetSectionBuilders(SectionBuilders builders);
SectionBuilders GetSectionBuilders();

}  // namespace torvane::config
