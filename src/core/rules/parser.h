#pragma once
// ParseRule: the table from a rule keyword to its rule object. Lines are split first with
// ParseRulePayload (core/rules/common/payload.h); the keyword arrives upper-cased.
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/common/base.h"

namespace torvane::rules {

// "missing subsequent parameters: %s" for a keyword other than MATCH without a payload,
// "unsupported rule type: %s" for an unknown keyword; the kinds' own errors pass through.
// subRules reach only SUB-RULE rules and may be none.
Result<constant::RulePtr> ParseRule(std::string_view keyword, std::string_view payload,
                                    std::string_view target, const std::vector<std::string>& params,
                                    const common::SubRulesPtr& subRules);

// ParseRule as the parse function that logic rules and classical rule sets take.
const common::ParseRuleFunc& ParseRuleFn();

// Splits and parses one configured line ("KEYWORD,payload,target[,params]").
Result<constant::RulePtr> ParseRuleLine(std::string_view line,
                                        const common::SubRulesPtr& subRules = nullptr);

}  // namespace torvane::rules
