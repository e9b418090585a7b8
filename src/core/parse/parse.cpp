// The pipeline order, the general, controller and authentication parsers and the host IPv6
// check.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <chrono>
#include <cstdlib>

#include "core/adapter/convert/url.h"
#include "core/common/encoding/format.h"
#include "core/constant/path.h"
#include "core/dns/nameserver.h"
#include "core/log/log.h"
#include "core/parse/config.h"
#include "core/rules/common/payload.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/parser.h"

namespace torvane::config {

// A static local, so the returned reference stays valid after the call. The list has no entries.
const std::vector<std::string>& SectionsNotApplied() {
  static const std::vector<std::string> sections;
  return sections;
}

// One mutex for the whole process. As a static local it is built on the first call, which C++
// makes thread-safe, so it can also be used while other globals are still being initialized.
std::mutex& ConfigMutex() {
  static std::mutex mu;
  return mu;
}

// Copies the plain settings and refuses a bad connection limit. Tun and Tuic are left at their
// defaults here; ParseRawConfig fills them with FillTun and FillTuic once the IPv6 check has
// trimmed the raw settings.
Result<General> ParseGeneral(const RawConfig& raw) {
  // The removed option is reported in the log but does not fail the parse.
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` "
        "directly on "
        "the proxy instead");
  }
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  // The words were checked when the text was read.
  (void)g.Mode.UnmarshalText(raw.Mode.value);
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  // Filled by position, so the order here must follow the member order of the target type; a swap
  // would compile and silently exchange the URLs.
  g.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  (void)g.FindProcessMode.Set(raw.FindProcessMode.value);
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  // A value of -1 therefore does not mean "unlimited": it fails the whole configuration, because
  // ParseRawConfig returns this error.
  if (raw.MaxOpenConnections < 0)
    return Error::New("max-open-connections: " + std::to_string(raw.MaxOpenConnections) +
                      " is negative (0 for no limit)");
  g.MaxOpenConnections = raw.MaxOpenConnections;
  return g;
}

// Both path settings are checked before anything is copied, so a Controller is returned just when
// they pass. An empty path or name skips its check.
Result<Controller> ParseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty() && !constant::Path().IsSafePath(raw.ExternalUI))
    return constant::Path().ErrNotSafePath(raw.ExternalUI);
  // A local name: relative, not empty, not climbing out; Linux has no drive, volume or
  // reserved device names.
  if (!raw.ExternalUIName.empty() && !constant::pathutil::IsLocal(raw.ExternalUIName))
    return Errorf("external UI name is not local: %s", raw.ExternalUIName);
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  c.Cors = {raw.ExternalControllerCors.AllowOrigins,
            raw.ExternalControllerCors.AllowPrivateNetwork};
  return c;
}

// Never fails: a line without a colon is skipped with a warning that gives its index, and the
// other lines still count.
std::vector<auth::AuthUser> ParseAuthentication(const std::vector<std::string>& lines) {
  std::vector<auth::AuthUser> users;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // The line itself may be a password written without its user name: keep it out of the log.
      log::Warnln("authentication[%d]: line without \":\" ignored", static_cast<int>(i));
      continue;
    }
    // Splits at the first colon, so a password may contain more of them: "bob:a:b" gives user
    // "bob" with password "a:b". Nothing is trimmed, and either half may be empty.
    users.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  return users;
}

// Tells whether the host has at least one global unicast IPv6 address. ParseRawConfig drops the
// IPv6 fake-IP range and the TUN IPv6 addresses when the answer is false.
bool VerifyIP6() {
  if (const char* skip = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    // Just a value that reads as true skips the check. A false or unreadable value falls through
    // to the interface scan.
    auto on = constant::pathutil::ParseBool(skip);
    if (on && *on) return true;
  }
  ifaddrs* list = nullptr;
  // If the interfaces can't be listed, IPv6 counts as present, so the configured IPv6 settings are
  // kept rather than dropped on a failed query.
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  // The loop ends at the first match through its condition, not by returning, so the list is freed
  // on that path too.
  for (ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    // getifaddrs may report an interface with no address, so the null test has to come before the
    // family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) continue;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    auto ip = net::IP::V6(std::span<const uint8_t, 16>(sin6->sin6_addr.s6_addr, 16)).Unmap();
    found = ip.Is6() && ip.IsGlobalUnicast();
  }
  ::freeifaddrs(list);
  return found;
}

namespace {

// The sections are built by position, so the values must stay in the member order of each target
// type. Neighboring members of the same type, such as two flags, would swap without a compile
// error.
void CopySmallSections(const RawConfig& raw, Config& cfg) {
  const auto& e = raw.Experimental;
  cfg.Experimental = std::make_shared<Experimental>(
      Experimental{e.QUICDisableGSO, e.QUICDisableECN, e.IP4PEnable});
  const auto& t = raw.IPTables;
  cfg.IPTables =
      std::make_shared<IPTables>(IPTables{t.Enable, t.InboundInterface, t.Bypass, t.DnsRedirect});
  const auto& n = raw.NTP;
  cfg.NTP = std::make_shared<NTP>(
      NTP{n.Enable, n.Server, n.Port, n.Interval, n.DialerProxy, n.WriteToSystem});
  cfg.Profile =
      std::make_shared<Profile>(Profile{raw.Profile.StoreSelected, raw.Profile.StoreFakeIP});
  const auto& s = raw.TLS;
  cfg.TLS = std::make_shared<TLS>(TLS{s.Certificate, s.PrivateKey, s.ClientAuthType,
                                      s.ClientAuthCert, s.EchKey, s.CustomTrustCert});
}

// The TUN record without the DNS parser: the adapter takes the configured fake-IP range's address
// with length 30, or 198.18.0.1/30 when the range does not read.
void FillTun(const RawConfig& raw, General& g) {
  g.Tun.Raw = raw.Tun;
  // The range is read here even when DNS is disabled, and a range that does not parse is no error
  // at this point: the fixed address takes its place. ParseFakeIP does reject such a range, but
  // runs just when DNS is enabled.
  auto range = net::Prefix::Parse(raw.DNS.FakeIPRange);
  net::IP addr = range.ok() ? range->Addr() : net::IP::Parse("198.18.0.1").value();
  g.Tun.Inet4Address = {net::Prefix(addr, 30)};
}

// The host names of the fallback servers that are given by name, so that the filter resolves
// them for real. An entry is inserted by its host alone (without port, scheme or path): the
// filter is matched against question names, which never carry those. Lists the resolver refuses
// give no names here; the resolver's own step reports them.
std::unique_ptr<trie::DomainTrie<>> FallbackNames(const RawDNS& dns) {
  // Null means there is nothing to seed; ParseDomain then creates a trie itself if a plain entry
  // needs one.
  if (dns.Fallback.empty()) return nullptr;
  auto tree = std::make_unique<trie::DomainTrie<>>();
  auto servers = dns::ParseNameServer(dns.Fallback, false, false);
  // The empty tree returned here adds no matcher by itself, since ParseDomain ignores an empty
  // trie.
  if (!servers.ok()) return tree;
  for (const dns::NameServer& s : *servers) {
    std::string host = s.Addr;
    if (host.find("://") != std::string::npos) {
      auto u = convert::ParseURL(host);
      if (!u.ok()) continue;
      host = u->Hostname();
    } else if (auto hp = net::SplitHostPort(host); hp.ok()) {
      host = hp->first;
    }
    // A server given by address needs no lookup, so it has no name to keep out of the fake range.
    if (host.empty() || net::IP::Parse(host).ok()) continue;
    (void)tree->Insert(host);  // a name the tree refuses is left out
  }
  return tree;
}

// The fake-IP filter in rule mode: each entry is a domain-based rule whose target is the action
// "fake-ip" or "real-ip".
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& entries,
                                                        const RuleProviderTable& ruleProviders) {
  using constant::RuleType;
  using constant::provider::RuleBehavior;
  // Rules keep the order of the entries. The first bad entry ends the parse, and its error carries
  // the index and the text of the entry.
  std::vector<constant::RulePtr> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& line = entries[i];
    const auto idx = static_cast<int64_t>(i);
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, true);
    // Lowercased by hand for ASCII letters, so "Fake-IP" is accepted and the rule below gets the
    // canonical "fake-ip" as its target.
    std::string action = p.target;
    for (char& c : action)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (action != "fake-ip" && action != "real-ip")
      return Errorf(
          "dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'",
          idx, line, action);
    // Rule sets are checked before the rule is built, because the type test further down sees just
    // "rule set" and can't tell an address-range provider from a domain one.
    if (p.keyword == "RULE-SET") {
      auto it = ruleProviders.find(p.payload);
      if (it == ruleProviders.end())
        return Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", idx, line,
                      p.payload);
      const RuleBehavior behavior = it->second->Behavior();
      if (behavior == RuleBehavior::IPCIDR)
        return Errorf(
            "dns.fake-ip-filter[%d] [%s] error: rule-set behavior is %s, must be domain or "
            "classical",
            idx, line, behavior.String());
      if (behavior == RuleBehavior::Classical)
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", p.payload,
                    behavior.String());
    }
    auto rule = rules::ParseRule(p.keyword, p.payload, action, p.params, nullptr);
    if (!rule.ok()) return Errorf("dns.fake-ip-filter[%d] [%s] error: %w", idx, line, rule.error());
    // The type is checked on the parsed rule, not on the keyword. A rule type added later is
    // refused until it is listed here. MATCH is allowed although it names no domain, so that a
    // list can end with a catch-all.
    switch ((*rule)->RuleType().value) {
      case RuleType::Domain:
      case RuleType::DomainSuffix:
      case RuleType::DomainKeyword:
      case RuleType::DomainRegex:
      case RuleType::DomainWildcard:
      case RuleType::GEOSITE:
      case RuleType::RuleSet:
      case RuleType::MATCH: break;
      default:
        return Errorf(
            "dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based "
            "rules allowed",
            idx, line, p.keyword);
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// The fake-IP ranges (an IPv4 "fake-ip-range", an IPv6 "fake-ip-range6", each big enough to hand
// out addresses) and, in fake-ip mode, the filter; fake-ip mode needs at least one range.
Result<FakeIPSettings> ParseFakeIP(const RawDNS& dns, const RuleProviderTable& ruleProviders) {
  // A malformed range, or one of the wrong family, is an error in any DNS mode, because both are
  // parsed before the mode is tested.
  FakeIPSettings out;
  if (!dns.FakeIPRange.empty()) {
    auto p = net::Prefix::Parse(dns.FakeIPRange);
    if (!p.ok()) return p.error();
    if (!p->Addr().Is4()) return Error::New("dns.fake-ip-range must be a IPv4 prefix");
    out.Range = *p;
  }
  if (!dns.FakeIPRange6.empty()) {
    auto p = net::Prefix::Parse(dns.FakeIPRange6);
    if (!p.ok()) return p.error();
    if (p->Addr().Is4()) return Error::New("dns.fake-ip-range6 must be a IPv6 prefix");
    out.Range6 = *p;
  }
  // Outside fake-ip mode the ranges are returned without a filter, and the range check and the
  // need for at least one range do not apply. Skipper then stays unset.
  if (dns.EnhancedMode.value != constant::DNSMode::DNSFakeIP) return out;
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Mode = dns.FakeIPFilterMode;
  // Rule mode reads the entries as rules and does not add the fallback server names; those are
  // seeded just in the other branch.
  if (dns.FakeIPFilterMode.value == constant::FilterMode::FilterRule) {
    auto rules = ParseFakeIPRules(dns.FakeIPFilter, ruleProviders);
    if (!rules.ok()) return rules.error();
    skipper->Rules = std::move(*rules);
  } else {
    auto host =
        ParseDomain(dns.FakeIPFilter, FallbackNames(dns), "dns.fake-ip-filter", ruleProviders);
    if (!host.ok()) return host.error();
    skipper->Host = std::move(*host);
  }
  out.Skipper = std::move(skipper);
  // An unset range is not valid and is passed over here, so one family alone is enough.
  for (const net::Prefix* p : {&out.Range, &out.Range6})
    if (p->IsValid())
      if (Error e = fakeip::CheckRange(*p)) return e;
  // ParseRawConfig may have cleared the IPv6 range before this runs. A configuration that gives
  // just fake-ip-range6 therefore ends here on a host without IPv6, even though the range was
  // written correctly.
  if (!out.Range.IsValid() && !out.Range6.IsValid())
    return Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
  return out;
}

void FillTuic(const RawTuicServer& t, General& g) {
  TuicServer& s = g.Tuic;
  s.Enable = t.Enable;
  s.Listen = t.Listen;
  s.Token = t.Token;
  s.Users = t.Users;
  s.Certificate = t.Certificate;
  s.PrivateKey = t.PrivateKey;
  s.CongestionController = t.CongestionController;
  s.MaxIdleTime = t.MaxIdleTime;
  s.AuthenticationTimeout = t.AuthenticationTimeout;
  s.ALPN = t.ALPN;
  s.MaxUdpRelayPacketSize = t.MaxUdpRelayPacketSize;
  s.CWND = t.CWND;
}

// The loader and matcher names as they would be put into force.
std::string NormalGeodataLoader(const std::string& name) {
  // "memc" is a short form of "memconservative"; other names pass through unchanged, including
  // unknown ones.
  return name == "memc" ? "memconservative" : name;
}
std::string NormalGeositeMatcher(const std::string& name) {
  // The two comparisons bind before the conditional, so "mph" and "hybrid" both give "mph".
  // Anything else, an empty name included, gives "succinct".
  return name == "mph" || name == "hybrid" ? "mph" : "succinct";
}

}  // namespace

// Runs the sections in dependency order and stops at the first error, so a caller gets a complete
// Config or none. The raw settings are taken by value because the IPv6 step edits them on the way.
Result<Config> ParseRawConfig(RawConfig raw) {
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();
  Config cfg;

  auto general = ParseGeneral(raw);
  if (!general.ok()) return general.error();
  cfg.General = std::make_shared<General>(std::move(*general));
  cfg.TunnelLink = proxydialer::NewTunnelLink();
  const ParseScope scope{*cfg.General, cfg.TunnelLink};

  auto controller = ParseController(raw);
  if (!controller.ok()) return controller.error();
  cfg.Controller = std::make_shared<Controller>(std::move(*controller));

  CopySmallSections(raw, cfg);

  // Proxies come before the rules and the tunnels, which look up their targets in cfg.Proxies.
  auto proxies = ParseProxies(raw, scope);
  if (!proxies.ok()) return proxies.error();
  cfg.Proxies = std::move(proxies->proxies);
  cfg.Providers = std::move(proxies->providers);

  auto listeners = ParseListeners(raw);
  if (!listeners.ok()) return listeners.error();
  cfg.Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: %s", NormalGeodataLoader(scope.General.GeodataLoader));
  log::Infoln("Geosite Matcher implementation: %s",
              NormalGeositeMatcher(scope.General.GeositeMatcher));

  // Geo rules of this configuration are checked against its own geo settings; the settings in
  // force come back when the parse ends (the executor installs the new ones when it applies).
  struct GeoScope {
    // Saved when geo_scope is constructed, which has to happen before the Configure call below;
    // otherwise the new settings would be saved and "restored". The destructor covers the early
    // error returns as well, and lasts through the fake-IP filter and the sniffer.
    geodata::Settings saved = geodata::CurrentSettings();
    ~GeoScope() { geodata::Configure(saved); }
  } geo_scope;
  // The names are normalized in the same way as in the log lines above, so what was logged is what
  // is put into force.
  geodata::Configure(geodata::Settings{
      scope.General.GeodataMode, NormalGeodataLoader(scope.General.GeodataLoader),
      NormalGeositeMatcher(scope.General.GeositeMatcher), scope.General.GeoXUrl.GeoIp,
      scope.General.GeoXUrl.Mmdb, scope.General.GeoXUrl.ASN, scope.General.GeoXUrl.GeoSite});

  // Rule providers go first among the rule steps: sub-rules, both rule lists, the fake-IP filter
  // and the sniffer are each given this table.
  auto ruleProviders = ParseRuleProviders(raw);
  if (!ruleProviders.ok()) return ruleProviders.error();
  cfg.RuleProviders = std::move(*ruleProviders);

  // Must precede the two rule lists below, which receive cfg.SubRules.
  auto subRules = ParseSubRules(raw, cfg.Proxies, cfg.RuleProviders);
  if (!subRules.ok()) return subRules.error();
  cfg.SubRules = std::move(*subRules);

  // Uses the same parser as the main rules; the section name passed last sets the two apart.
  auto superRules =
      ParseRules(raw.SuperRules, cfg.Proxies, cfg.RuleProviders, cfg.SubRules, "super-rules");
  if (!superRules.ok()) return superRules.error();
  cfg.SuperRules = std::move(*superRules);

  auto rules = ParseRules(raw.Rule, cfg.Proxies, cfg.RuleProviders, cfg.SubRules, "rules");
  if (!rules.ok()) return rules.error();
  cfg.Rules = std::move(*rules);

  auto hosts = ParseHosts(raw);
  if (!hosts.ok()) return hosts.error();
  cfg.Hosts = std::move(*hosts);

  // This has to run before ParseFakeIP, the copy into cfg.DNS and FillTun, or they would still see
  // the IPv6 settings. With IPv6 turned off in the configuration, the interfaces are not queried.
  if (!raw.IPv6 || !VerifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  // DNS step: the fake-IP part is checked here; the resolver settings are read by the executor.
  if (raw.DNS.Enable) {
    // With DNS disabled this step is skipped: cfg.FakeIP keeps its defaults and errors in the
    // ranges or the filter go unreported.
    auto fake = ParseFakeIP(raw.DNS, cfg.RuleProviders);
    if (!fake.ok()) return fake.error();
    cfg.FakeIP = std::move(*fake);
  }
  cfg.DNS = raw.DNS;
  // Writes into the General that cfg already holds, which is why it can run this late, after the
  // IPv6 addresses were cleared.
  FillTun(raw, *cfg.General);
  FillTuic(raw.TuicServer, *cfg.General);

  cfg.Users = ParseAuthentication(raw.Authentication);

  cfg.Tunnels = raw.Tunnels;
  for (const Tunnel& t : cfg.Tunnels) {
    // An empty proxy name is accepted and left for later. A name must match an entry of
    // cfg.Proxies exactly, or the whole configuration is refused.
    if (!t.Proxy.empty() && cfg.Proxies.find(t.Proxy) == cfg.Proxies.end())
      return Errorf("tunnel proxy %s not found", t.Proxy);
  }

  auto sniffer = ParseSniffer(raw.Sniffer, cfg.RuleProviders);
  if (!sniffer.ok()) return sniffer.error();
  cfg.Sniffer = std::move(*sniffer);

  // The steady clock keeps the figure right if the system time is changed during the parse. The
  // cast truncates, so 1.9 ms is logged as 1.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  log::Infoln(
      "Initial configuration complete, total time: %dms",
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return cfg;
}

// Two stages: the text is read into raw settings, then these are checked and resolved. The raw
// value is moved, since it is not needed afterwards.
Result<Config> Parse(std::string_view text) {
  auto raw = UnmarshalRawConfig(text);
  if (!raw.ok()) return raw.error();
  return ParseRawConfig(std::move(*raw));
}

}  // namespace torvane::config
