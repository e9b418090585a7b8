/*
 * Turns the raw DNS settings of a parsed config into the dns::Config a resolver works from, or
 * gives back the first error it meets. ResolverConfig reads the server lists first, then sends
 * both policy maps through Policies, which takes the servers from each value with Texts and the
 * names from each key with PolicyNames. Last come the filters for the fallback servers, wrapped as
 * IP and domain matchers. No state is kept between calls, and a caller gets either a complete
 * config or an error.
 */
#include "core/hub/executor/dns_step.h"
#include "core/common/utils/strings.h"

#include "core/common/encoding/format.h"
#include "core/dns/nameserver.h"
#include "core/log/log.h"
#include "core/rules/common/geo.h"
#include "core/rules/trie/domain_trie.h"

namespace torvane::hub::executor {
namespace {

// Lets a single address range serve as an IP filter. The caller passes the prefix already masked.
class PrefixMatcher final : public constant::IpMatcher {
 public:
  explicit PrefixMatcher(net::Prefix p) : prefix_(std::move(p)) {}
  bool MatchIp(const net::IP& ip) const override { return prefix_.Contains(ip); }

 private:
  net::Prefix prefix_;
};

// A domain matches when the trie finds any entry for it; the stored bool is not looked at. The
// trie is filled and optimized before it is wrapped here.
class DomainListMatcher final : public constant::DomainMatcher {
 public:
  explicit DomainListMatcher(std::shared_ptr<trie::DomainTrie<bool>> t) : trie_(std::move(t)) {}
  bool MatchDomain(std::string_view d) const override { return trie_->Search(d) != nullptr; }

 private:
  std::shared_ptr<trie::DomainTrie<bool>> trie_;
};

// Accepts a list or a single value, so one server can be written without brackets. A key without a
// value is null and is an error, as is a map, while an empty list passes and gives no servers.
Result<std::vector<std::string>> Texts(const config::Node& n, const std::string& key) {
  std::vector<std::string> out;
  if (n.IsSequence()) {
    for (const auto& item : n.Items()) out.push_back(item.Text());
  } else if (n.IsScalar() && !n.IsNull()) {
    out.push_back(n.Text());
  } else {
    return Errorf("DNS NameServerPolicy[%s] format error: %s", key,
                  "expected a list of nameservers");
  }
  return out;
}

// The policy names of one key: "geosite:a,b" and "rule-set:a,b" stand for one policy per name,
// other keys with commas for one policy per piece (untrimmed).
std::vector<std::string> PolicyNames(std::string_view key) {
  std::vector<std::string> out;
  // Yields at least one piece and keeps empty ones: "a,,b" gives "a", "" and "b". The pieces are
  // views into the text passed in, so they must not outlive it.
  auto split = [](std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    while (true) {
      size_t at = text.find(sep);
      pieces.push_back(text.substr(0, at));
      if (at == std::string_view::npos) break;
      text.remove_prefix(at + 1);
    }
    return pieces;
  };
  for (std::string_view prefix : {"geosite:", "rule-set:"}) {
    // The prefix is compared without regard to case but written out in lower case, because
    // Policies tests for it exactly: "GeoSite:cn" becomes "geosite:cn".
    if (!utils::HasPrefixFold(key, prefix)) continue;
    if (key.find(',') == std::string_view::npos) {
      out.push_back(std::string(prefix) + std::string(key.substr(prefix.size())));
    } else {
      // "geosite:cn,private" is cut at the colon and then at the comma, which gives "geosite:cn"
      // and "geosite:private".
      auto parts = split(key, ':');
      for (auto name : split(parts.size() > 1 ? parts[1] : std::string_view(), ','))
        out.push_back(std::string(prefix) + std::string(name));
    }
    return out;
  }
  for (auto piece : split(key, ',')) out.emplace_back(piece);
  return out;
}

// Builds the policies in the order of the map, and a key that stands for several names gives each
// of them a copy of the same servers. The first bad entry ends the work with its error.
Result<std::vector<dns::Policy>> Policies(const config::PolicyMap& map, bool respect_rules,
                                          bool prefer_h3,
                                          const config::RuleProviderTable& providers) {
  std::vector<dns::Policy> out;
  for (const auto& pair : map) {
    auto texts = Texts(pair.Value, pair.Key);
    if (!texts.ok()) return texts.error();
    auto servers = dns::ParseNameServer(*texts, respect_rules, prefer_h3);
    if (!servers.ok()) return servers.error();
    for (auto& name : PolicyNames(pair.Key)) {
      // Starts out as a policy for a plain domain, with a name and no matcher. Rule sets and
      // geosites turn this round below: the name is emptied and the matcher decides.
      dns::Policy policy{name, nullptr, *servers};
      if (name.starts_with("rule-set:")) {
        // The 9 skips "rule-set:", so "rule-set:ads" looks up the provider "ads"; the 8 further
        // down does the same for "geosite:".
        auto m = config::ParseDomainRuleSet(std::string_view(name).substr(9),
                                            "dns.nameserver-policy", providers);
        if (!m.ok()) return m.error();
        policy = {"", *m, *servers};
      } else if (name.starts_with("geosite:")) {
        auto m =
            rules::common::NewGEOSITE(std::string_view(name).substr(8), "dns.nameserver-policy");
        if (!m.ok()) return m.error();
        policy = {"", *m, *servers};
      }
      out.push_back(std::move(policy));
    }
  }
  return out;
}

}  // namespace

Result<dns::Config> ResolverConfig(const config::RawDNS& raw,
                                   const config::RuleProviderTable& providers) {
  dns::Config c;
  const bool rules = raw.RespectRules;
  const bool h3 = raw.PreferH3;
  // Parses one list and writes to the target only on success. The returned Error counts as true
  // when something failed, which is what the if statements below rely on.
  auto list = [&](const std::vector<std::string>& texts, bool respect,
                  std::vector<dns::NameServer>& to) -> Error {
    auto r = dns::ParseNameServer(texts, respect, h3);
    if (!r.ok()) return r.error();
    to = std::move(*r);
    return {};
  };
  if (Error e = list(raw.NameServer, rules, c.Main)) return e;
  // Checked after parsing, so it is the number of resulting servers that counts.
  if (c.Main.empty())
    return Error::New("if DNS configuration is turned on, NameServer cannot be empty");
  if (Error e = list(raw.Fallback, rules, c.Fallback)) return e;
  // Rules are not respected for the default, proxy-server and direct lists, whatever the config
  // says, as only the main and fallback lists receive the setting.
  if (Error e = list(raw.DefaultNameserver, false, c.Default)) return e;
  for (const auto& ns : c.Default)
    if (ns.Net == "" || ns.Net == "tcp" || ns.Net == "tls")
      if (auto hp = net::SplitHostPort(ns.Addr); !hp.ok() || !net::IP::Parse(hp->first).ok())
        return Error::New("default nameserver should be pure IP");
  if (Error e = list(raw.ProxyServerNameserver, false, c.ProxyServer)) return e;
  if (Error e = list(raw.DirectNameServer, false, c.Direct)) return e;
  c.DirectFollowPolicy = raw.DirectNameServerFollowPolicy;
  c.IPv6TimeoutMs = static_cast<uint32_t>(raw.IPv6Timeout);
  c.CacheAlgorithm = raw.CacheAlgorithm;
  c.CacheMaxSize = raw.CacheMaxSize;
  auto policies = Policies(raw.NameServerPolicy, rules, h3, providers);
  if (!policies.ok()) return policies.error();
  c.NameServerPolicy = std::move(*policies);
  // Passes false for the rules here too, since looking up a proxy's own address through the rules
  // could lead back to that proxy.
  auto proxy_policies = Policies(raw.ProxyServerNameserverPolicy, false, h3, providers);
  if (!proxy_policies.ok()) return proxy_policies.error();
  c.ProxyServerPolicy = std::move(*proxy_policies);

  const auto& ff = raw.FallbackFilter;
  // As a result, a malformed filter entry goes unreported as long as no fallback server is
  // configured.
  if (raw.Fallback.empty()) return c;  // the filter is read only for fallback servers
  if (ff.GeoIP) {
    auto geoip = rules::common::NewGEOIP(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true);
    if (!geoip.ok()) return Errorf("load GeoIP dns fallback filter error, %w", geoip.error());
    c.FallbackIPFilter.push_back((*geoip)->DnsFallbackFilter());
  }
  for (const auto& text : ff.IPCIDR) {
    auto p = net::Prefix::Parse(text);
    if (!p.ok()) return Errorf("DNS FallbackIP[%s] format error: %w", text, p.error());
    c.FallbackIPFilter.push_back(std::make_shared<PrefixMatcher>(p->Masked()));
  }
  if (!ff.Domain.empty()) {
    // All domains share one trie and so form one matcher, which is optimized once after the last
    // insert. The geosite entries below add a matcher each.
    auto t = std::make_shared<trie::DomainTrie<bool>>();
    for (const auto& d : ff.Domain)
      if (Error e = t->Insert(d, true))
        return Errorf("DNS FallbackDomain[%s] format error: %w", d, e);
    t->Optimize();
    c.FallbackDomainFilter.push_back(std::make_shared<DomainListMatcher>(t));
  }
  if (!ff.GeoSite.empty()) {
    log::Warnln(
        "replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    // The index is needed for the error text, which counts entries from zero.
    for (size_t i = 0; i < ff.GeoSite.size(); ++i) {
      auto m = rules::common::NewGEOSITE(ff.GeoSite[i], "dns.fallback-filter.geosite");
      if (!m.ok()) return Errorf("DNS FallbackGeosite[%d] format error: %w", i, m.error());
      c.FallbackDomainFilter.push_back(*m);
    }
  }
  return c;
}

}  // namespace torvane::hub::executor
