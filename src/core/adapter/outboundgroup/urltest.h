#pragma once
// The URL-test group ("url-test"): every connection goes to the member with the lowest delay
// for the group's test URL, and the member in use stays until another one is faster by more
// than the tolerance or stops being alive. The choice is computed at most once per 10 seconds
// and shared by all callers in between. A member fixed by name is used while it is alive.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/adapter/outboundgroup/selector.h"
#include "core/common/containers/singledo/singledo.h"

namespace torvane::adapter::outboundgroup {

// How long one computed choice is shared.
inline constexpr Duration kFastNodeWindow = seconds(10);

// Named URLTestGroup because a C++ class cannot have a member named like itself (URLTest).
class URLTestGroup final : public PickingGroup {
 public:
  URLTestGroup(GroupKindOption option, uint16_t tolerance);

  Error Set(std::string_view name) override;
  void ForceSet(std::string_view name) override;
  // Drops the shared choice before and after the providers' health check.
  void HealthCheck() override;
  // Always measures the group's own test URL, whatever url says.
  Result<std::map<std::string, uint16_t>> URLTest(
      const ContextPtr& ctx, std::string_view url,
      const utils::IntRanges<uint16_t>& expected) override;
  // {"type", "now", "all", "testUrl", "expectedStatus", "fixed", "hidden", "icon",
  // "emptyFallback"}.
  Json MarshalJSON() const override;

  uint16_t Tolerance() const { return tolerance_; }
  std::string Fixed() const;

 private:
  // The shared choice of the last 10 seconds, computed again after that.
  constant::ProxyPtr Pick(bool touch) const override;
  constant::ProxyPtr Compute(bool touch) const;

  mutable std::mutex mu_;  // guards selected_ and fast_node_
  std::string selected_;
  const std::string test_url_;
  const std::string expected_status_;
  const uint16_t tolerance_;
  mutable constant::ProxyPtr fast_node_;
  mutable singledo::Single<constant::ProxyPtr> fast_single_{kFastNodeWindow};
};

std::shared_ptr<URLTestGroup> NewURLTest(GroupKindOption option, uint16_t tolerance = 0);

}  // namespace torvane::adapter::outboundgroup
