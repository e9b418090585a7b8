#pragma once
// UID: the user id of the local socket's owner lies in one of the ranges ("1000/2000-2999").
// The owner is looked up through the tunnel's process lookup (once per connection); a
// connection whose owner could not be found never matches.
#include <memory>
#include <string>
#include <string_view>

#include "core/common/utils/ranges.h"
#include "core/rules/common/base.h"
#include "core/rules/common/kind.h"

namespace torvane::rules::common {

class Uid final : public Base {
 public:
  Uid(utils::IntRanges<uint32_t> uids, std::string_view payload, std::string_view adapter)
      : uids_(std::move(uids)), oUid_(payload), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return oUid_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Uid; }

 private:
  utils::IntRanges<uint32_t> uids_;
  std::string oUid_;
  std::string adapter_;
};

// "%w, %w" of "payloadRule error" and the range error for a bad list; "payloadRule error" for
// "*", which would match every owner.
Result<std::shared_ptr<Uid>> NewUid(std::string_view payload, std::string_view adapter);

class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string_view adapter) : adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) override {
    return {true, adapter_};
  }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::MATCH; }

 private:
  std::string adapter_;
};

inline std::shared_ptr<MatchRule> NewMatch(std::string_view adapter) {
  return std::make_shared<MatchRule>(adapter);
}

// UID, MATCH
std::vector<RuleKind> UidKinds();

}  // namespace torvane::rules::common
