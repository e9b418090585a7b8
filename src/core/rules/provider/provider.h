#pragma once
// Rule-set providers: named rule sets declared under "rule-providers", from a file, a download
// or an inline list. File and download providers load and refresh through the resource fetcher;
// each load builds a fresh strategy that replaces the current one whole (matching tasks see the
// old or the new one, never a half-built one) and is announced on the tunnel's rule-update
// callback.
#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/encoding/yaml/node.h"
#include "core/common/runtime/sync.h"
#include "core/component/resource/fetcher.h"
#include "core/constant/provider/provider.h"
#include "core/rules/provider/strategy.h"

namespace torvane::rules::provider {

using component::resource::BundleOpener;
using component::resource::WallTime;

// Gives the opener of a bundle entry (none for an empty path).
using BundleOpenerMaker = std::function<BundleOpener(std::string_view path_in_bundle)>;

// What file and inline providers share: the behaviour and the current strategy.
class BaseRuleProvider : public constant::provider::RuleProvider {
 public:
  BaseRuleProvider(constant::provider::RuleBehavior behavior, RuleStrategyPtr strategy)
      : behavior_(behavior), strategy_(std::move(strategy)) {}
  constant::provider::RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  // The current strategy as a std::shared_ptr<const RuleStrategy>.
  std::any Strategy() const override;
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Rule;
  }
  std::shared_ptr<const RuleStrategy> Current() const { return strategy_.Load(); }

 protected:
  void Install(RuleStrategyPtr strategy) { strategy_.Store(std::move(strategy)); }
  const constant::provider::RuleBehavior behavior_;

 private:
  atomic::TypedValue<std::shared_ptr<const RuleStrategy>> strategy_;
};

// A file or HTTP provider. Destroying it closes its fetcher.
class RuleSetProvider final : public BaseRuleProvider {
 public:
  ~RuleSetProvider() override;
  Error Initial() override;
  bool Initialized() const override { return initialized_.load(std::memory_order_acquire); }
  bool WaitInitialized(TimePoint deadline) const override;
  std::string Name() const override { return fetcher_->Name(); }
  Error Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  // {"behavior", "format", "name", "ruleCount", "type", "vehicleType", "updatedAt"}.
  Json MarshalJSON() const override;
  constant::provider::RuleFormat Format() const { return format_; }
  const constant::provider::VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }
  WallTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  Error Close() { return fetcher_->Close(); }

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
      std::string name, constant::provider::RuleBehavior behavior,
      constant::provider::RuleFormat format, Duration interval,
      constant::provider::VehiclePtr vehicle, BundleOpener bundle, common::ParseRuleFunc parse,
      const std::vector<std::string>& payload, component::resource::FetchClockPtr clock);
  RuleSetProvider(constant::provider::RuleBehavior behavior, constant::provider::RuleFormat format,
                  RuleStrategyPtr strategy)
      : BaseRuleProvider(behavior, std::move(strategy)), format_(format) {}
  const constant::provider::RuleFormat format_;
  std::shared_ptr<component::resource::Fetcher<RuleStrategyPtr>> fetcher_;
  // Set once the first Initial has returned, whatever its outcome.
  std::atomic<bool> initialized_{false};
  mutable std::mutex init_mu_;
  mutable CondVar init_cv_;
};

class InlineRuleProvider final : public BaseRuleProvider {
 public:
  InlineRuleProvider(std::string name, constant::provider::RuleBehavior behavior,
                     std::vector<std::string> payload, const common::ParseRuleFunc& parse);
  Error Initial() override { return Error(); }
  std::string Name() const override { return name_; }
  // Renews the update time only.
  Error Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
  }
  // As a file provider's, with an empty "format" and the "payload" when there is one.
  Json MarshalJSON() const override;

 private:
  std::string name_;
  std::vector<std::string> payload_;
  std::atomic<int64_t> updated_at_;
};

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
    std::string name, constant::provider::RuleBehavior behavior,
    constant::provider::RuleFormat format, Duration interval,
    constant::provider::VehiclePtr vehicle, BundleOpener bundle, common::ParseRuleFunc parse,
    const std::vector<std::string>& payload = {},
    component::resource::FetchClockPtr clock = nullptr);

// Builds a provider from its configuration mapping ("type", "behavior", "path", "url", "proxy",
// "format", "interval", "size-limit", "payload", "header", "path-in-bundle"). Paths outside the
// home folder and the safe paths are refused.
Result<constant::provider::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                                              const yaml::Node& mapping,
                                                              const common::ParseRuleFunc& parse,
                                                              const BundleOpenerMaker& maker);

// The opener of an entry of the rule-set bundle (the "BundleJWN.7z" archive of the home
// folder); none for an empty path. A missing or unreadable archive or entry is an error of the
// opener ("open bundle file error: %w", "open path in bundle file error: %w").
BundleOpener MakeBundleFile(std::string_view path_in_bundle);
// Reads one entry of a 7z (or any libarchive-readable) archive, at most kMaxContentBytes.
Result<component::resource::BundleContent> ReadArchiveEntry(const std::string& archive,
                                                            std::string_view entry);

}  // namespace torvane::rules::provider
