#pragma once
// The fallback group ("fallback"): every connection goes to the first member, in list order,
// that is alive for the group's test URL. A member fixed by name is used while it is alive; the
// first walk that finds it not alive drops the choice.
#include <memory>
#include <mutex>
#include <string>

#include "core/adapter/outboundgroup/selector.h"

namespace torvane::adapter::outboundgroup {

class Fallback final : public PickingGroup {
 public:
  explicit Fallback(GroupKindOption option);

  // Fixes the member; one that is not alive is tested first (up to 5 seconds), and fixed anyway.
  Error Set(std::string_view name) override;
  void ForceSet(std::string_view name) override;
  // {"type", "now", "all", "testUrl", "expectedStatus", "fixed", "hidden", "icon",
  // "emptyFallback"}.
  Json MarshalJSON() const override;

  std::string Fixed() const;

 private:
  // The fixed member while alive, else the first alive member, else the first member.
  constant::ProxyPtr Pick(bool touch) const override;

  const std::string test_url_;
  mutable std::mutex mu_;
  mutable std::string selected_;
  const std::string expected_status_;
};

std::shared_ptr<Fallback> NewFallback(GroupKindOption option);

}  // namespace torvane::adapter::outboundgroup
