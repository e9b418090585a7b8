/*
 * Turns a configured line into a rule object. ParseRuleLine splits the line, and ParseRule looks
 * the keyword up in a table built once from RuleKinds() and calls the builder found there.
 * ParseRule also hands itself to the builder, which is how rules with members recurse.
 */
#include "core/rules/parser.h"

#include <unordered_map>

#include "core/common/encoding/format.h"
#include "core/rules/common/payload.h"
#include "core/rules/kinds.h"

namespace torvane::rules {

using constant::RulePtr;
using constant::RuleType;

namespace {

// The rule kinds by keyword.
const std::unordered_map<std::string_view, common::RuleBuilder>& Builders() {
  // Never deleted, so lookups still work while other statics are being destroyed. emplace keeps
  // the first builder if a keyword appears twice.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, common::RuleBuilder>();
    for (const common::RuleKind& kind : RuleKinds()) t->emplace(kind.keyword, kind.build);
    return t;
  }();
  return *table;
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view keyword, std::string_view payload,
                          std::string_view target, const std::vector<std::string>& params,
                          const common::SubRulesPtr& subRules) {
  // Tested before the lookup, so an unknown keyword without a payload gets this error.
  if (keyword != "MATCH" && payload.empty())
    return Errorf("missing subsequent parameters: %s", CutForError(keyword));
  const auto& table = Builders();
  auto it = table.find(keyword);
  if (it == table.end()) return Errorf("unsupported rule type: %s", CutForError(keyword));
  return it->second(common::RuleArgs{payload, target, params, subRules, ParseRuleFn()});
}

const common::ParseRuleFunc& ParseRuleFn() {
  static const common::ParseRuleFunc fn = ParseRule;
  return fn;
}

Result<RulePtr> ParseRuleLine(std::string_view line, const common::SubRulesPtr& subRules) {
  common::RulePayload p = common::ParseRulePayload(line, true);
  return ParseRule(p.keyword, p.payload, p.target, p.params, subRules);
}

}  // namespace torvane::rules
