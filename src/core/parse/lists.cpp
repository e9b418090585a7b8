// Address and domain lists whose entries may name geo codes or configured rule sets.
#include "core/common/encoding/format.h"
#include "core/common/utils/strings.h"
#include "core/log/log.h"
#include "core/parse/config.h"
#include "core/rules/common/geo.h"
#include "core/rules/common/payload.h"
#include "core/rules/provider/rule_set.h"

namespace torvane::config {

namespace {

// The codes or names of "prefix:a,b[:ignored]": the text between the first and second ":",
// split at every ",", untrimmed.
std::vector<std::string> ReferencedNames(std::string_view entry) {
  // The callers have already matched a prefix ending in ":", so the first colon exists. For
  // "rule-set:ads,cn:note" the rest is "ads,cn:note", the second colon cuts it to "ads,cn", and
  // the result is "ads" and "cn".
  size_t first = entry.find(':');
  std::string_view rest = entry.substr(first + 1);
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string> out;
  // A piece is stored before the comma is tested, so the result has at least one element. Empty
  // pieces are kept: "geoip:" gives one empty name and "geoip:cn," gives "cn" and an empty one,
  // which the caller then tries to look up.
  while (true) {
    size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

using constant::provider::RuleBehavior;

std::string BehaviorText(RuleBehavior b) { return std::string(b.String()); }

// Checks the provider before a matcher is built on its name. An unknown name or the refused
// behavior is an error, a classical provider passes with a warning because just part of its rules
// can apply, and any other behavior passes silently.
Result<std::shared_ptr<rules::provider::RuleSet>> RuleSetFor(std::string_view name,
                                                             std::string_view label,
                                                             const RuleProviderTable& ruleProviders,
                                                             RuleBehavior refused,
                                                             std::string_view kind) {
  auto it = ruleProviders.find(name);
  if (it == ruleProviders.end()) return Errorf("not found rule-set: %s", CutForError(name));
  const RuleBehavior behavior = it->second->Behavior();
  if (behavior == refused)
    return Errorf("rule provider type error, except %s,actual %s", kind, BehaviorText(behavior));
  if (behavior == RuleBehavior::Classical)
    log::Warnln("%s provider is %s, only matching it contain %s rule", name, BehaviorText(behavior),
                kind == "ipcidr" ? "ip" : "domain");
  return rules::provider::NewRuleSet(name, label, false, true);
}

}  // namespace

// Refuses domain providers, since their entries hold no addresses to match.
Result<constant::IpMatcherPtr> ParseIPRuleSet(std::string_view name, std::string_view label,
                                              const RuleProviderTable& ruleProviders) {
  auto rs = RuleSetFor(name, label, ruleProviders, RuleBehavior::Domain, "ipcidr");
  if (!rs.ok()) return rs.error();
  return constant::IpMatcherPtr(*rs);
}

// The mirror of ParseIPRuleSet: here the address-range providers are refused and the matcher is
// handed out as a domain matcher.
Result<constant::DomainMatcherPtr> ParseDomainRuleSet(std::string_view name, std::string_view label,
                                                      const RuleProviderTable& ruleProviders) {
  auto rs = RuleSetFor(name, label, ruleProviders, RuleBehavior::IPCIDR, "domain");
  if (!rs.ok()) return rs.error();
  return constant::DomainMatcherPtr(*rs);
}

// Geo and rule-set references each become a matcher of their own, in entry order, while plain
// ranges are gathered in one set that comes last. The caller may pass a set that already holds
// ranges, or null; ownership passes to this function. The first bad entry fails the whole list.
Result<std::vector<constant::IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& entries,
                                                        std::unique_ptr<cidr::IpCidrSet> set,
                                                        std::string_view label,
                                                        const RuleProviderTable& ruleProviders) {
  std::vector<constant::IpMatcherPtr> out;
  for (const std::string& entry : entries) {
    if (utils::HasPrefixFold(entry, "geoip:")) {
      for (const std::string& code : ReferencedNames(entry)) {
        auto geo = rules::common::NewGEOIP(code, label, false, false);
        if (!geo.ok()) return geo.error();
        out.push_back(*geo);
      }
    } else if (utils::HasPrefixFold(entry, "rule-set:")) {
      for (const std::string& name : ReferencedNames(entry)) {
        auto rs = ParseIPRuleSet(name, label, ruleProviders);
        if (!rs.ok()) return rs.error();
        out.push_back(*rs);
      }
    } else {
      // Created on the first plain entry, so a list made up of references alone adds no set.
      if (!set) set = cidr::NewIpCidrSet();
      if (Error err = set->AddIpCidrForString(entry)) return err;
    }
  }
  // Merge has to run before the set is moved into the result, as set is null afterwards. A set
  // passed in with content is added even when no entry was a plain range.
  if (set && !set->IsEmpty()) {
    if (Error err = set->Merge()) return err;
    out.push_back(constant::IpMatcherPtr(std::move(set)));
  }
  return out;
}

// Works like ParseIPCIDR, with a trie in place of the range set. ParseFakeIP uses the tree
// argument to seed the filter with the names of the fallback servers.
Result<std::vector<constant::DomainMatcherPtr>> ParseDomain(
    const std::vector<std::string>& entries, std::unique_ptr<trie::DomainTrie<>> tree,
    std::string_view label, const RuleProviderTable& ruleProviders) {
  std::vector<constant::DomainMatcherPtr> out;
  for (const std::string& entry : entries) {
    if (utils::HasPrefixFold(entry, "geosite:")) {
      for (const std::string& code : ReferencedNames(entry)) {
        auto geo = rules::common::NewGEOSITE(code, label);
        if (!geo.ok()) return geo.error();
        out.push_back(*geo);
      }
    } else if (utils::HasPrefixFold(entry, "rule-set:")) {
      for (const std::string& name : ReferencedNames(entry)) {
        auto rs = ParseDomainRuleSet(name, label, ruleProviders);
        if (!rs.ok()) return rs.error();
        out.push_back(*rs);
      }
    } else {
      if (!tree) tree = std::make_unique<trie::DomainTrie<>>();
      if (Error err = tree->Insert(entry)) return err;
    }
  }
  // What goes into the result is a domain set built from the trie; the trie itself is freed on
  // return. An empty trie adds no matcher.
  if (tree && !tree->IsEmpty()) out.push_back(constant::DomainMatcherPtr(tree->NewDomainSet()));
  return out;
}

}  // namespace torvane::config
