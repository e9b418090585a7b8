#pragma once
// A rule kind: the keyword of a rule line and how its rule is built from the line's parts. Each
// family of rules lists its kinds beside its constructors (DomainKinds in domain.h, ...);
// rules/kinds.cpp gathers the families into the table ParseRule reads.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/common/base.h"

namespace torvane::rules::common {

// The parts of one rule line as a kind's builder receives them.
struct RuleArgs {
  std::string_view payload;
  std::string_view target;
  const std::vector<std::string>& params;
  // Reach only SUB-RULE rules; may be none.
  const SubRulesPtr& subRules;
  // The whole rule parser, for the rules made of other rules.
  const ParseRuleFunc& parse;
};

using RuleBuilder = Result<constant::RulePtr> (*)(const RuleArgs&);

struct RuleKind {
  std::string_view keyword;
  RuleBuilder build;
};

// Lifts the Result of any rule constructor to a Result of the rule interface.
template <typename T>
Result<constant::RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r.ok()) return r.error();
  return constant::RulePtr(std::move(*r));
}
template <typename T>
Result<constant::RulePtr> Up(std::shared_ptr<T> r) {
  return constant::RulePtr(std::move(r));
}

}  // namespace torvane::rules::common
