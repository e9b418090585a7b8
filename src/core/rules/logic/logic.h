#pragma once
// The logic rules: AND, OR and NOT over parenthesised member rules, and SUB-RULE, which tests
// one member as a condition and then lets a named sub-rule list decide the target. Members are
// rule lines without a target ("(NETWORK,tcp)"), parsed through the rule parser, so logic rules
// nest: "AND,((NETWORK,tcp),(DST-PORT,443)),Proxy". A group that spans the whole payload is a
// wrapping pair and is skipped, so a single member is written doubled: "NOT,((DOMAIN,x)),REJECT".
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"

namespace torvane::rules::logic {

// The deepest nesting of logic members accepted, and of sub-rule lists followed while matching
// (lists that name each other would otherwise recurse without end).
inline constexpr int kMaxDepth = 32;

class Logic final : public constant::Rule {
 public:
  Logic(std::string_view payload, std::string_view adapter, constant::RuleType type,
        std::vector<constant::RulePtr> rules, common::SubRulesPtr subRules);

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  // AND and OR: "((Network,tcp) && (DstPort,443))" / " || "; NOT: "(!(DomainSuffix,ads.x))";
  // SUB-RULE: the payload as written. Computed once.
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return ruleType_; }
  const std::vector<constant::RulePtr>& Rules() const { return rules_; }

 private:
  constant::RuleMatch MatchSubRules(constant::Metadata& m,
                                    const constant::RuleMatchHelper& helper) const;

  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<constant::RulePtr> rules_;
  // Held weakly: lists contain SUB-RULE rules that name lists, and a strong hold would keep
  // every replaced configuration alive. The owner of the rules (the tunnel) holds the map.
  std::weak_ptr<common::SubRulesMap> subRules_;
  mutable std::once_flag payloadOnce_;
};

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      const common::ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     const common::ParseRuleFunc& parse);
// "not rule must contain one rule" unless exactly one member.
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      const common::ParseRuleFunc& parse);
// The payload is the condition, one member ("Sub-Rule rule must contain one rule" otherwise);
// adapter names the sub-rule list. The rule keeps subRules only while its owner holds it.
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          common::SubRulesPtr subRules,
                                          const common::ParseRuleFunc& parse);

// SUB-RULE, AND, OR, NOT
std::vector<common::RuleKind> LogicKinds();

}  // namespace torvane::rules::logic
