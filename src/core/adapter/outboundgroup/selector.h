#pragma once
// The selector ("select"): every connection goes to the member chosen by name. The choice is a
// name, so it survives provider updates and applies again whenever a member of that name is
// present; while none is, the first member is used. It counts no dial failures.
#include <memory>
#include <mutex>
#include <string>

#include "core/adapter/outboundgroup/groupbase.h"

namespace torvane::adapter::outboundgroup {

// "proxy not exist"
extern const Error ErrProxyNotExist;

// The settings of one group kind, after the group parser's defaults.
struct GroupKindOption {
  GroupBaseOption Base;
  GroupFilters Filters;
  bool DisableUDP = false;
  std::string TestUrl;
  std::string ExpectedStatus = "*";
};

class Selector final : public PickingGroup {
 public:
  explicit Selector(GroupKindOption option);

  Error Set(std::string_view name) override;
  void ForceSet(std::string_view name) override;
  // {"type", "now", "all", "testUrl" ("" for the built-in default), "hidden", "icon",
  // "emptyFallback"}.
  Json MarshalJSON() const override;

  std::string Selected() const;

 private:
  // The member of the selected name, or the first member while none has it.
  constant::ProxyPtr Pick(bool touch) const override;

  mutable std::mutex mu_;  // guards selected_ and the last lookup
  std::string selected_;
  // The last lookup: the member found for selected_ in that list, so that dials skip the walk
  // over member names while neither the list nor the choice changed.
  mutable ProxyList last_list_;
  mutable constant::ProxyPtr last_proxy_;
  const std::string test_url_;
};

std::shared_ptr<Selector> NewSelector(GroupKindOption option);

}  // namespace torvane::adapter::outboundgroup
