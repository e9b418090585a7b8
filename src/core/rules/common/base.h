#pragma once
// What every rule kind shares: the empty base (no provider names), the shape of the rule-line
// parser handed to logic rules and classical rule sets, and the named sub-rule lists.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"

namespace torvane::rules::common {

class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// Named rule lists that SUB-RULE rules hand a connection to. The configuration fills the map
// while it parses (SUB-RULE rules see lists parsed after them) and does not change it once the
// rules are installed.
using SubRulesMap = std::map<std::string, std::vector<constant::RulePtr>, std::less<>>;
using SubRulesPtr = std::shared_ptr<SubRulesMap>;

// keyword (upper case), payload, target, params, sub-rule lists (may be none) -> rule.
using ParseRuleFunc = std::function<Result<constant::RulePtr>(
    std::string_view keyword, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, const SubRulesPtr& subRules)>;

}  // namespace torvane::rules::common
