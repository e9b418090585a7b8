/*
 * Tests host names against one stored text or a compiled expression and answers with the rule's
 * target. The keyword table at the end turns a rule line into a factory call. The factory fixes
 * the kind when the rule is built, and Match then picks the host and leaves the comparison to
 * MatchHost or the expression. Matching changes nothing in the rule or the connection.
 */
#include "core/rules/common/domain.h"

#include "core/rules/trie/unicode.h"
#include "core/rules/wildcard/wildcard.h"

namespace torvane::rules::common {

using constant::RuleType;

// Only the payload is folded to lower case. MatchHost does not fold the host, so "Example.com" as
// a host fails against the stored "example.com".
DomainRule::DomainRule(constant::RuleType type, std::string_view payload, std::string_view adapter)
    : type_(type), value_(trie::ToLower(payload)), adapter_(adapter) {}

// Works on the stored type and text alone, so a caller without connection metadata gets the same
// comparison as Match. A type outside the four plain name kinds matches nothing.
bool DomainRule::MatchHost(std::string_view host) const {
  switch (type_) {
    case RuleType::Domain: return host == value_;
    case RuleType::DomainSuffix:
      // The suffix must cover whole labels: "b.c" matches "b.c" and "a.b.c", not "ab.c".
      return host == value_ || (host.size() > value_.size() && host.ends_with(value_) &&
                                host[host.size() - value_.size() - 1] == '.');
    case RuleType::DomainKeyword: return host.find(value_) != std::string_view::npos;
    case RuleType::DomainWildcard: return wildcard::Match(value_, host);
    default: return false;
  }
}

constant::RuleMatch DomainRule::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  const std::string& host = type_ == RuleType::DomainWildcard ? m.Host : m.RuleHost();
  return {MatchHost(host), adapter_};
}

std::shared_ptr<DomainRule> NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_shared<DomainRule>(RuleType::Domain, domain, adapter);
}
std::shared_ptr<DomainRule> NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_shared<DomainRule>(RuleType::DomainSuffix, suffix, adapter);
}
std::shared_ptr<DomainRule> NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
  return std::make_shared<DomainRule>(RuleType::DomainKeyword, keyword, adapter);
}
std::shared_ptr<DomainRule> NewDomainWildcard(std::string_view pattern, std::string_view adapter) {
  return std::make_shared<DomainRule>(RuleType::DomainWildcard, pattern, adapter);
}

constant::RuleMatch DomainRegex::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {regex_->Search(m.RuleHost()), adapter_};
}

Result<constant::RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter) {
  // A bad expression is refused here, before a rule exists, which lets Match use regex_ without a
  // check.
  auto re = CompileIgnoreCase(regex);
  if (!re.ok()) return re.error();
  return constant::RulePtr(std::make_shared<DomainRegex>(std::move(*re), adapter));
}

// The regex entry returns its result directly because its factory already yields a RulePtr; the
// others yield their concrete class and go through Up.
std::vector<RuleKind> DomainKinds() {
  return {
      {"DOMAIN", [](const RuleArgs& a) { return Up(NewDomain(a.payload, a.target)); }},
      {"DOMAIN-SUFFIX", [](const RuleArgs& a) { return Up(NewDomainSuffix(a.payload, a.target)); }},
      {"DOMAIN-KEYWORD",
       [](const RuleArgs& a) { return Up(NewDomainKeyword(a.payload, a.target)); }},
      {"DOMAIN-WILDCARD",
       [](const RuleArgs& a) { return Up(NewDomainWildcard(a.payload, a.target)); }},
      {"DOMAIN-REGEX", [](const RuleArgs& a) { return NewDomainRegex(a.payload, a.target); }},
  };
}

}  // namespace torvane::rules::common
