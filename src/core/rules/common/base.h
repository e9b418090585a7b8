#pragma once
// What every rule kind shares: the empty base (no provider names), the shape of the rule-line
// parser handed to logic rules and classical rule sets, and the named sub-rule lists.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"

namespace torvane::rules::common {

class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// The named sub-rule lists (declared with the rule contract).
using SubRulesMap = constant::SubRulesMap;
using SubRulesPtr = constant::SubRulesPtr;

// keyword (upper case), payload, target, params, sub-rule lists (may be none) -> rule.
using ParseRuleFunc = std::function<Result<constant::RulePtr>(
    std::string_view keyword, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, const SubRulesPtr& subRules)>;

}  // namespace torvane::rules::common
