#pragma once
// The name rules. DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD and DOMAIN-REGEX look at the sniffed
// host when there is one and at the requested host otherwise; DOMAIN-WILDCARD looks only at the
// requested host. Payloads are stored lower-cased (the regex keeps its text and ignores case);
// hosts are compared as they are.
#include <memory>
#include <string>
#include <string_view>

#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"
#include "core/rules/common/regexp.h"

namespace torvane::rules::common {

// One class for the four plain name kinds; they differ only in the comparison.
class DomainRule final : public Base {
 public:
  DomainRule(constant::RuleType type, std::string_view payload, std::string_view adapter);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return value_; }
  constant::RuleType RuleType() const override { return type_; }
  // The comparison alone, for matchers that have only a host.
  bool MatchHost(std::string_view host) const;

 private:
  constant::RuleType type_;
  std::string value_;
  std::string adapter_;
};

std::shared_ptr<DomainRule> NewDomain(std::string_view domain, std::string_view adapter);
std::shared_ptr<DomainRule> NewDomainSuffix(std::string_view suffix, std::string_view adapter);
std::shared_ptr<DomainRule> NewDomainKeyword(std::string_view keyword, std::string_view adapter);
std::shared_ptr<DomainRule> NewDomainWildcard(std::string_view pattern, std::string_view adapter);

class DomainRegex final : public Base {
 public:
  DomainRegex(RegexpPtr regex, std::string_view adapter)
      : regex_(std::move(regex)), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return regex_->Pattern(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  RegexpPtr regex_;
  std::string adapter_;
};

// The expression engine's error for a bad expression.
Result<constant::RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter);

// DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-WILDCARD, DOMAIN-REGEX
std::vector<RuleKind> DomainKinds();

}  // namespace torvane::rules::common
