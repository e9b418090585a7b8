#pragma once
// The contracts of rules: one rule with its kind, payload, target and match operation, rule
// groups, and the counting wrapper that the control API lists.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/constant/rule_type.h"

namespace torvane::constant {

struct Metadata;

// Callbacks handed to every match; any of them may be empty.
struct RuleMatchHelper {
  // Resolves the destination address of the metadata being matched, if it has none yet.
  std::function<void()> ResolveIP;
  // Fills the process fields of the metadata.
  std::function<void()> FindProcess;
  // Whether the named target is a pass-through (matching goes on with the next rule).
  std::function<bool(std::string_view adapter)> CheckPassRule;
};

// The result of a match: on a hit, the adapter to use (usually Adapter()).
struct RuleMatch {
  bool matched = false;
  std::string adapter;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The target named in the configuration.
  virtual std::string Adapter() const = 0;
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  virtual std::string Payload() const = 0;
  // The rule providers this rule reads.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// Named rule lists that SUB-RULE rules hand a connection to. The configuration fills the map
// while it parses (SUB-RULE rules see lists parsed after them) and does not change it once the
// rules are installed.
using SubRulesMap = std::map<std::string, std::vector<RulePtr>, std::less<>>;
using SubRulesPtr = std::shared_ptr<SubRulesMap>;

class RuleGroup : public Rule {
 public:
  // The number of rules inside, for the rule count shown to users.
  virtual int64_t GetRecodeSize() const = 0;
};

// A rule with hit and miss counters and a switch.
class RuleWrapper : public Rule {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual TimePoint HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual TimePoint MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

}  // namespace torvane::constant
