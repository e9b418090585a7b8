#pragma once
// RuleWrapper: a rule of the main list with hit and miss counters, the times of the last hit
// and miss, and a switch that turns the rule off (the control API lists and toggles them).
// Counters and switch are atomic: matches from many tasks count without a lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/constant/rule.h"

namespace torvane::rules::wrapper {

// A point in time as nanoseconds since the Unix epoch in one atomic cell; starts at the epoch.
class AtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  TimePoint Load() const { return FromNanos(ns_.load()); }
  void Store(TimePoint t) { ns_.store(ToNanos(t)); }
  TimePoint Swap(TimePoint t) { return FromNanos(ns_.exchange(ToNanos(t))); }
  bool CompareAndSwap(TimePoint old_value, TimePoint new_value) {
    int64_t expected = ToNanos(old_value);
    return ns_.compare_exchange_strong(expected, ToNanos(new_value));
  }
  // RFC 3339 with nanoseconds, in the local zone.
  std::string String() const;

 private:
  static int64_t ToNanos(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static TimePoint FromNanos(int64_t ns) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
  }
  std::atomic<int64_t> ns_{0};
};

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  TimePoint HitAt() const override { return hitAt_.Load(); }
  uint64_t HitCount() const override { return hitCount_.load(); }
  bool IsDisabled() const override { return disabled_.load(); }
  // A disabled rule answers no match without evaluating or counting.
  constant::RuleMatch Match(constant::Metadata& metadata,
                            const constant::RuleMatchHelper& helper) override;
  TimePoint MissAt() const override { return missAt_.Load(); }
  uint64_t MissCount() const override { return missCount_.load(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled); }
  constant::RulePtr Unwrap() const override { return rule_; }

 private:
  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hitCount_{0};
  AtomicTime hitAt_;
  std::atomic<uint64_t> missCount_{0};
  AtomicTime missAt_;
};

inline std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace torvane::rules::wrapper
