/*
 * Builds rules out of other rules and decides a match from their answers. The New functions hand
 * their payload to ParsePayload, which cuts it into its outermost parenthesised groups and sends
 * each one through the caller's parse function; that function may come back here for a nested
 * group. Match then asks the members in written order and, for a sub-rule, goes on to the list
 * named by the adapter. Two task-local counters bound these two recursions at kMaxDepth.
 */
#include "core/rules/logic/logic.h"

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/rules/common/payload.h"

namespace torvane::rules::logic {

using constant::RulePtr;
using constant::RuleType;

namespace {

// A matching "(" and ")" by byte position.
struct Range {
  size_t start;
  size_t end;
};

bool ContainRange(const Range& outer, const Range& inner) {
  return outer.start < inner.start && outer.end > inner.end;
}

// Nesting of member parsing in this task: members are parsed through the rule parser, which
// comes back here for nested logic members. Task-local: matching may wait (a lookup), and the
// task may continue on another thread.
const int kParseDepthKey = runtime::NewTaskLocalKey();
// Nesting of sub-rule lists being matched in this task.
const int kMatchDepthKey = runtime::NewTaskLocalKey();

// Holds one level of a depth counter for a scope, so early error returns give the level back too.
// A level left behind would shrink the limit for later work in the same task.
struct DepthGuard {
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
  int& depth;
};

// Member text has no target, so fields after the payload are read as params, and the rule is built
// with an empty target and no sub-rule lists. SUB-RULE would need both.
Result<RulePtr> PayloadToRule(std::string_view text, const common::ParseRuleFunc& parse) {
  common::RulePayload p = common::ParseRulePayload(text, false);
  if (p.keyword.empty()) return Errorf("[%s] format is error", CutForError(text));
  if (p.keyword == "MATCH" || p.keyword == "SUB-RULE")
    return Errorf("unsupported rule type [%s] on logic rule", CutForError(p.keyword));
  return parse(p.keyword, p.payload, "", p.params, nullptr);
}

Result<std::vector<RulePtr>> ParsePayload(std::string_view payload,
                                          const common::ParseRuleFunc& parse) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')')
    return Error::New("payload format error");
  int& parseDepth = runtime::TaskLocalInt(kParseDepthKey);
  // 32 calls may be open at once in a task; the 33rd fails before its payload is scanned.
  if (parseDepth >= kMaxDepth) return Error::New("logic rule nested too deep");
  DepthGuard guard(parseDepth);

  std::vector<size_t> open;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return Error::New("missing '('");
      ranges.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Error::New("format error is missing )");
  // Groups are recorded as they close, inner before outer, while the pass below needs the outer
  // one first.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });

  std::vector<Range> kept;
  for (const Range& r : ranges) {
    // In "((NETWORK,tcp),(DST-PORT,443))" the group 0..29 is dropped here, and 1..13 and 15..28
    // remain. For "(DOMAIN,x)" nothing remains, which gives an empty list and not an error.
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    // Sorted by start, so only the last kept group can contain this one.
    if (!kept.empty() && ContainRange(kept.back(), r)) continue;
    kept.push_back(r);
  }

  std::vector<RulePtr> rules;
  rules.reserve(kept.size());
  // Text between the groups is ignored: "(NETWORK,udp) x (DST-PORT,53)" gives two members.
  for (const Range& r : kept) {
    auto rule = PayloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule.ok()) return rule.error();
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::shared_ptr<Logic>> NewLogic(std::string_view payload, std::string_view adapter,
                                        RuleType type, const common::ParseRuleFunc& parse) {
  auto rules = ParsePayload(payload, parse);
  if (!rules.ok()) return rules.error();
  return std::make_shared<Logic>(payload, adapter, type, std::move(*rules), nullptr);
}

}  // namespace

Logic::Logic(std::string_view payload, std::string_view adapter, constant::RuleType type,
             std::vector<RulePtr> rules, common::SubRulesPtr subRules)
    : payload_(payload),
      adapter_(adapter),
      ruleType_(type),
      rules_(std::move(rules)),
      subRules_(std::move(subRules)) {}

// With no members AND matches and OR does not. NOT and SubRules read front() unchecked, so whoever
// constructs them must have ensured a member. NOT fills in the adapter even without a match, so
// look at matched first.
constant::RuleMatch Logic::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  switch (ruleType_) {
    case RuleType::AND:
      for (const auto& r : rules_)
        if (!r->Match(m, helper).matched) return {false, ""};
      return {true, adapter_};
    case RuleType::OR:
      for (const auto& r : rules_)
        if (r->Match(m, helper).matched) return {true, adapter_};
      return {false, ""};
    case RuleType::NOT: return {!rules_.front()->Match(m, helper).matched, adapter_};
    case RuleType::SubRules:
      if (!rules_.front()->Match(m, helper).matched) return {false, ""};
      return MatchSubRules(m, helper);
    default: return {false, ""};
  }
}

constant::RuleMatch Logic::MatchSubRules(constant::Metadata& m,
                                         const constant::RuleMatchHelper& helper) const {
  // The locked pointer keeps the map alive until the walk ends, even if its owner lets go while a
  // rule is waiting.
  const common::SubRulesPtr lists = subRules_.lock();
  int& matchDepth = runtime::TaskLocalInt(kMatchDepthKey);
  // Lists that name each other stop here once 32 levels are open; the level above then sees a rule
  // without a match and tries its next one.
  if (!lists || matchDepth >= kMaxDepth) return {false, ""};
  auto it = lists->find(adapter_);
  if (it == lists->end()) return {false, ""};
  DepthGuard guard(matchDepth);
  for (const auto& rule : it->second) {
    // A nested SUB-RULE resolves its own list, so its target is already the final one.
    constant::RuleMatch r = rule->Match(m, helper);
    if (!r.matched) continue;
    // A match with such a target does not end the list; the next rule gets its turn.
    if (r.adapter == "PASS-RULE" || (helper.CheckPassRule && helper.CheckPassRule(r.adapter)))
      continue;
    return r;
  }
  return {false, ""};
}

std::string Logic::Payload() const {
  // Several threads may ask first at the same time: one writes payload_ while the others wait.
  // Nested logic members have their own flag, so the recursion cannot block on this one.
  std::call_once(payloadOnce_, [this] {
    auto member = [](const RulePtr& r) {
      return Format("(%s,%s)", r->RuleType().String(), r->Payload());
    };
    if (ruleType_ == RuleType::AND || ruleType_ == RuleType::OR) {
      const char* sep = ruleType_ == RuleType::AND ? " && " : " || ";
      std::string out = "(";
      for (size_t i = 0; i < rules_.size(); ++i) {
        if (i) out += sep;
        out += member(rules_[i]);
      }
      payload_ = out + ")";
    } else if (ruleType_ == RuleType::NOT) {
      payload_ = "(!" + member(rules_.front()) + ")";
    }
  });
  return payload_;
}

// Names come in member order, with duplicates kept. For SUB-RULE they cover the condition, not the
// rules of the named list.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      const common::ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, RuleType::AND, parse);
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     const common::ParseRuleFunc& parse) {
  return NewLogic(payload, adapter, RuleType::OR, parse);
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      const common::ParseRuleFunc& parse) {
  auto rule = NewLogic(payload, adapter, RuleType::NOT, parse);
  // Also catches "(DOMAIN,x)", whose only group counts as the wrapping pair and leaves no members.
  if (rule.ok() && (*rule)->Rules().size() != 1)
    return Error::New("not rule must contain one rule");
  return rule;
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          common::SubRulesPtr subRules,
                                          const common::ParseRuleFunc& parse) {
  // The added pair becomes the wrapping group that ParsePayload skips, so "(NETWORK,udp)" yields
  // one member; without it that group would span the payload and yield none.
  auto rules = ParsePayload("(" + std::string(payload) + ")", parse);
  if (!rules.ok()) return rules.error();
  if (rules->size() != 1) return Error::New("Sub-Rule rule must contain one rule");
  return std::make_shared<Logic>(payload, adapter, RuleType::SubRules, std::move(*rules),
                                 std::move(subRules));
}

std::vector<common::RuleKind> LogicKinds() {
  using common::RuleArgs;
  using common::Up;
  return {
      {"SUB-RULE",
       [](const RuleArgs& a) { return Up(NewSubRule(a.payload, a.target, a.subRules, a.parse)); }},
      {"AND", [](const RuleArgs& a) { return Up(NewAND(a.payload, a.target, a.parse)); }},
      {"OR", [](const RuleArgs& a) { return Up(NewOR(a.payload, a.target, a.parse)); }},
      {"NOT", [](const RuleArgs& a) { return Up(NewNOT(a.payload, a.target, a.parse)); }},
  };
}

}  // namespace torvane::rules::logic
