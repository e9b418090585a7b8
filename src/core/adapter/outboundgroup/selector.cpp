/*
 * Resolves a chosen member name to a proxy when a connection needs one. Set and ForceSet store the
 * name and drop the cached lookup; Pick refills that cache by walking the member list and reuses
 * it while both list and name stay the same.
 */
#include "core/adapter/outboundgroup/selector.h"

#include "core/adapter/outboundgroup/parser.h"

namespace torvane::adapter::outboundgroup {

const Error ErrProxyNotExist = Error::Sentinel("proxy not exist");

Selector::Selector(GroupKindOption option)
    : PickingGroup(std::move(option.Base), std::move(option.Filters), option.DisableUDP,
                   {.Dials = false, .Packets = false}),
      selected_(EmptyFallback() ? EmptyFallback()->Name() : std::string()),
      test_url_(std::move(option.TestUrl)) {}

std::shared_ptr<Selector> NewSelector(GroupKindOption option) {
  // The constructor takes Base as given, so the type has to be in place before it runs.
  option.Base.Type = constant::AdapterType::Selector;
  return std::make_shared<Selector>(std::move(option));
}

std::string Selector::Selected() const {
  std::lock_guard lk(mu_);
  return selected_;
}

constant::ProxyPtr Selector::Pick(bool touch) const {
  const ProxyList members = Members(touch);
  std::string selected;
  {
    std::lock_guard lk(mu_);
    // Comparing list handles is enough here, because Set and ForceSet clear last_list_ whenever
    // the name changes.
    if (members == last_list_) return last_proxy_;
    selected = selected_;
  }
  // Relies on Members giving at least one entry; the first one stands in when no name matches.
  constant::ProxyPtr found = members->front();
  for (const auto& p : *members)
    if (p->Name() == selected) {
      found = p;
      break;
    }
  std::lock_guard lk(mu_);
  // If Set("b") ran while this call was looking up "a", storing would cache member a under the
  // choice b. This caller still gets a.
  if (selected == selected_) {  // not replaced meanwhile
    last_list_ = members;
    last_proxy_ = found;
  }
  return found;
}

Error Selector::Set(std::string_view name) {
  const ProxyList members = Members(false);
  for (const auto& p : *members) {
    if (p->Name() == name) {
      std::lock_guard lk(mu_);
      selected_ = std::string(name);
      last_list_.reset();
      return Error();
    }
  }
  return ErrProxyNotExist;
}

// Skips the membership check of Set, so the name may belong to a member that appears later.
void Selector::ForceSet(std::string_view name) {
  std::lock_guard lk(mu_);
  selected_ = std::string(name);
  last_list_.reset();
}

Json Selector::MarshalJSON() const {
  Json j = BaseJson();
  j["now"] = Now();
  j["testUrl"] = test_url_ == kDefaultTestURL ? std::string() : test_url_;
  return j;
}

}  // namespace torvane::adapter::outboundgroup
