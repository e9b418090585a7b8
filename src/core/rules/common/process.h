#pragma once
// The process rules: PROCESS-NAME / PROCESS-PATH (equal ignoring case), their -REGEX forms
// (unanchored, ignoring case) and -WILDCARD forms (glob over the lower-cased texts). They ask
// the tunnel to look the owning process up (once per connection) before they compare; an
// unknown owner has an empty name and path.
#include <memory>
#include <string>
#include <string_view>

#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"
#include "core/rules/common/regexp.h"

namespace torvane::rules::common {

class Process final : public Base {
 public:
  Process(std::string_view pattern, std::string_view adapter, constant::RuleType type,
          RegexpPtr regexp);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string pattern_;
  std::string folded_;  // the pattern case-folded (name and path kinds) or lower-cased (wildcards)
  std::string adapter_;
  constant::RuleType ruleType_;
  RegexpPtr regexp_;
};

// type is one of the six process kinds; a regex kind returns the engine's compile error.
Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string_view adapter,
                                            constant::RuleType type);

// PROCESS-NAME, PROCESS-PATH and their -REGEX and -WILDCARD forms
std::vector<RuleKind> ProcessKinds();

}  // namespace torvane::rules::common
