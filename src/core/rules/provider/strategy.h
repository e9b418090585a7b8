#pragma once
// The matching structures behind rule sets: a domain set, an address-range set, or a list of
// classical rules. A strategy is filled between Reset and FinishInsert and only read afterwards,
// so a provider can hand the finished one to any number of matching tasks and replace it whole.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/constant/provider/types.h"
#include "core/constant/rule.h"
#include "core/rules/cidr/ipcidr_set.h"
#include "core/rules/common/base.h"
#include "core/rules/trie/domain_set.h"
#include "core/rules/trie/domain_trie.h"

namespace torvane::rules::provider {

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual constant::provider::RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  virtual void Reset() = 0;
  // Adds one entry; a bad entry is logged and skipped.
  virtual void Insert(std::string_view entry) = 0;
  virtual void FinishInsert() = 0;
  virtual bool Match(constant::Metadata& metadata,
                     const constant::RuleMatchHelper& helper) const = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// The strategies with a binary form (domain and address sets).
class JwnRuleStrategy : public RuleStrategy {
 public:
  // Reads the set image at the front of data; count is what the file says it was built from.
  virtual Error FromJwn(std::span<const uint8_t> data, int64_t count) = 0;
  // Appends the set image; "nil domainSet" / "nil cidrSet" before a set exists.
  virtual Error WriteJwn(std::vector<uint8_t>& out) const = 0;
  // The entries as text until fn returns false.
  virtual void DumpJwn(const std::function<bool(std::string_view)>& fn) const = 0;
};

class DomainStrategy final : public JwnRuleStrategy {
 public:
  constant::provider::RuleBehavior Behavior() const override {
    return constant::provider::RuleBehavior::Domain;
  }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(std::string_view entry) override;
  void FinishInsert() override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  Error FromJwn(std::span<const uint8_t> data, int64_t count) override;
  Error WriteJwn(std::vector<uint8_t>& out) const override;
  void DumpJwn(const std::function<bool(std::string_view)>& fn) const override;
  bool MatchHost(std::string_view host) const { return trie::MatchDomain(set_.get(), host); }

 private:
  int64_t count_ = 0;
  std::unique_ptr<trie::DomainTrie<>> trie_;
  std::unique_ptr<trie::DomainSet> set_;
};

class IpcidrStrategy final : public JwnRuleStrategy {
 public:
  constant::provider::RuleBehavior Behavior() const override {
    return constant::provider::RuleBehavior::IPCIDR;
  }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(std::string_view entry) override;
  void FinishInsert() override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  Error FromJwn(std::span<const uint8_t> data, int64_t count) override;
  Error WriteJwn(std::vector<uint8_t>& out) const override;
  void DumpJwn(const std::function<bool(std::string_view)>& fn) const override;
  // The merged ranges, for the TUN route tables.
  std::vector<cidr::IpRange> ToIpCidr() const;

 private:
  int64_t count_ = 0;
  std::unique_ptr<cidr::IpCidrSet> set_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  constant::provider::RuleBehavior Behavior() const override {
    return constant::provider::RuleBehavior::Classical;
  }
  int64_t Count() const override { return static_cast<int64_t>(rules_.size()); }
  void Reset() override { rules_.clear(); }
  void Insert(std::string_view entry) override;
  void FinishInsert() override {}
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;

 private:
  common::ParseRuleFunc parse_;
  std::vector<constant::RulePtr> rules_;
};

// A fresh strategy for the behaviour, none for an unknown one.
RuleStrategyPtr NewStrategy(constant::provider::RuleBehavior behavior,
                            const common::ParseRuleFunc& parse);

// Fills the strategy from inline entries, each as it stands.
void RulesParseInline(RuleStrategy& strategy, const std::vector<std::string>& entries);

// Fills the strategy from a whole rule-set file in the given format: "file must have a
// `payload` field", "invalid format" or the binary reader's errors on failure.
Error RulesParse(std::span<const uint8_t> content, RuleStrategy& strategy,
                 constant::provider::RuleFormat format);

// The binary form: the header (magic "JWN", version 1, behaviour byte, count, extra length)
// then the set image, compressed as one Zstandard stream. Every length is checked against the
// bytes present and the decompressed size is capped, so a forged file fails cleanly.
Error RulesJwnParse(std::span<const uint8_t> content, RuleStrategy& strategy);
// Writes the binary form of a finished strategy (count as the header's count).
Result<std::vector<uint8_t>> WriteJwnFile(const JwnRuleStrategy& strategy,
                                          std::span<const uint8_t> extra = {});

// "invalid format", "invalid JwnMagic bytes", "invalid behavior", "length is invalid"; a YAML
// text without its list "file must have a `payload` field"; a text or YAML content that gives
// no rule at all "file doesn't have any rule" (the load fails and the loaded set stays).
extern const Error ErrNoPayload;
extern const Error ErrNoRule;
extern const Error ErrInvalidFormat;
extern const Error ErrInvalidJwnMagic;
extern const Error ErrInvalidBehavior;
extern const Error ErrJwnLengthInvalid;
// The most bytes a binary rule set may decompress to.
inline constexpr size_t kMaxJwnBytes = size_t{256} << 20;

}  // namespace torvane::rules::provider
