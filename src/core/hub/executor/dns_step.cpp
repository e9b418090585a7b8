#include "core/hub/executor/dns_step.h"

#include "core/common/encoding/format.h"
#include "core/component/trie/domain_trie.h"
#include "core/dns/nameserver.h"
#include "core/log/log.h"

namespace torvane::hub::executor {
namespace {

class PrefixMatcher final : public constant::IpMatcher {
 public:
  explicit PrefixMatcher(net::Prefix p) : prefix_(std::move(p)) {}
  bool MatchIp(const net::IP& ip) const override { return prefix_.Contains(ip); }

 private:
  net::Prefix prefix_;
};

class DomainListMatcher final : public constant::DomainMatcher {
 public:
  explicit DomainListMatcher(std::shared_ptr<trie::DomainTrie<bool>> t) : trie_(std::move(t)) {}
  bool MatchDomain(std::string_view d) const override { return trie_->Search(d) != nullptr; }

 private:
  std::shared_ptr<trie::DomainTrie<bool>> trie_;
};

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

Result<std::vector<dns::Policy>> Policies(const config::PolicyMap& map, bool respect_rules,
                                          bool prefer_h3) {
  std::vector<dns::Policy> out;
  for (const auto& pair : map) {
    auto texts = Texts(pair.Value, pair.Key);
    if (!texts.ok()) return texts.error();
    auto servers = dns::ParseNameServer(*texts, respect_rules, prefer_h3);
    if (!servers.ok()) return servers.error();
    // Keys of several names separated by commas stand for one entry each.
    std::string_view keys = pair.Key;
    while (!keys.empty()) {
      size_t comma = keys.find(',');
      std::string key(keys.substr(0, comma));
      keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
      if (key.starts_with("geosite:") || key.starts_with("rule-set:")) {
        log::Warnln("[DNS] nameserver-policy %s is not available in this build, skipped", key);
        continue;
      }
      out.push_back(dns::Policy{key, nullptr, *servers});
    }
  }
  return out;
}

}  // namespace

Result<dns::Config> ResolverConfig(const config::RawDNS& raw) {
  dns::Config c;
  const bool rules = raw.RespectRules;
  const bool h3 = raw.PreferH3;
  auto list = [&](const std::vector<std::string>& texts, bool respect,
                  std::vector<dns::NameServer>& to) -> Error {
    auto r = dns::ParseNameServer(texts, respect, h3);
    if (!r.ok()) return r.error();
    to = std::move(*r);
    return {};
  };
  if (Error e = list(raw.NameServer, rules, c.Main)) return e;
  if (c.Main.empty())
    return Error::New("if DNS configuration is turned on, NameServer cannot be empty");
  if (Error e = list(raw.Fallback, rules, c.Fallback)) return e;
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
  auto policies = Policies(raw.NameServerPolicy, rules, h3);
  if (!policies.ok()) return policies.error();
  c.NameServerPolicy = std::move(*policies);
  auto proxy_policies = Policies(raw.ProxyServerNameserverPolicy, false, h3);
  if (!proxy_policies.ok()) return proxy_policies.error();
  c.ProxyServerPolicy = std::move(*proxy_policies);

  const auto& ff = raw.FallbackFilter;
  if (!raw.Fallback.empty() && ff.GeoIP)
    log::Warnln("[DNS] fallback-filter geoip is not available in this build, ignored");
  if (!raw.Fallback.empty() && !ff.GeoSite.empty())
    log::Warnln("[DNS] fallback-filter geosite is not available in this build, ignored");
  for (const auto& text : ff.IPCIDR) {
    auto p = net::Prefix::Parse(text);
    if (!p.ok()) return Errorf("DNS FallbackIP[%s] format error: %w", text, p.error());
    c.FallbackIPFilter.push_back(std::make_shared<PrefixMatcher>(p->Masked()));
  }
  if (!ff.Domain.empty()) {
    auto t = std::make_shared<trie::DomainTrie<bool>>();
    for (const auto& d : ff.Domain)
      if (Error e = t->Insert(d, true))
        return Errorf("DNS FallbackDomain[%s] format error: %w", d, e);
    t->Optimize();
    c.FallbackDomainFilter.push_back(std::make_shared<DomainListMatcher>(t));
  }
  return c;
}

}  // namespace torvane::hub::executor
