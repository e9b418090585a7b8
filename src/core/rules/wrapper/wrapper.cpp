/*
 * Evaluates the wrapped rule unless it is disabled, then records the outcome's count and time.
 */
#include "core/rules/wrapper/wrapper.h"

#include "core/common/encoding/json.h"

namespace torvane::rules::wrapper {

std::string AtomicTime::String() const { return FormatRFC3339Nano(Load()); }

constant::RuleMatch RuleWrapper::Match(constant::Metadata& metadata,
                                       const constant::RuleMatchHelper& helper) {
  if (disabled_.load()) return {false, ""};
  constant::RuleMatch r = rule_->Match(metadata, helper);
  const auto now = std::chrono::system_clock::now();
  if (r.matched) {
    // Count and time are separate atomics: a concurrent reader can see the new count beside the
    // old time.
    hitCount_.fetch_add(1);
    hitAt_.Store(now);
  } else {
    missCount_.fetch_add(1);
    missAt_.Store(now);
  }
  return r;
}

}  // namespace torvane::rules::wrapper
