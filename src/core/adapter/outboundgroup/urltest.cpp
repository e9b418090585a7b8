/*
 * Picks a member by measured delay, with a tolerance that keeps the choice from flapping. Pick
 * goes through fast_single_, which shares one result of Compute among callers; Compute prefers the
 * fixed name, then weighs the remembered fast_node_ against the fastest member. Whatever changes
 * the inputs, a new fixed name or a health check, resets fast_single_ so that the next Pick
 * computes again.
 */
#include "core/adapter/outboundgroup/urltest.h"

namespace torvane::adapter::outboundgroup {

URLTestGroup::URLTestGroup(GroupKindOption option, uint16_t tolerance)
    // A packet-session error counts toward the health check, unlike in the other kinds.
    : PickingGroup(std::move(option.Base), std::move(option.Filters), option.DisableUDP,
                   {.Dials = true, .Packets = true}),
      test_url_(std::move(option.TestUrl)),
      expected_status_(std::move(option.ExpectedStatus)),
      tolerance_(tolerance) {}

std::shared_ptr<URLTestGroup> NewURLTest(GroupKindOption option, uint16_t tolerance) {
  option.Base.Type = constant::AdapterType::URLTest;
  return std::make_shared<URLTestGroup>(std::move(option), tolerance);
}

std::string URLTestGroup::Fixed() const {
  std::lock_guard lk(mu_);
  return selected_;
}

constant::ProxyPtr URLTestGroup::Pick(bool touch) const {
  // Compute has no error path, so err is not looked at.
  auto [proxy, err, shared] =
      fast_single_.Do([&]() -> Result<constant::ProxyPtr> { return Compute(touch); });
  // A shared choice may have been computed without touching the providers.
  if (shared && touch)
    for (const auto& pd : Providers()) pd->Touch();
  return proxy;
}

constant::ProxyPtr URLTestGroup::Compute(bool touch) const {
  const ProxyList members = Members(touch);
  std::lock_guard lk(mu_);
  // A fixed member that is not alive falls through to the automatic choice, but selected_ is kept,
  // so it is used again once it is alive.
  if (!selected_.empty()) {
    for (const auto& p : *members) {
      if (p->Name() == selected_ && p->AliveForTestUrl(test_url_)) {
        fast_node_ = p;
        return p;
      }
    }
  }
  // The first member is the starting point without an alive test, so there is a result even when
  // no member is alive. On equal delays the earlier member wins.
  constant::ProxyPtr fastest = members->front();
  uint32_t min = fastest->LastDelayForTestUrl(test_url_);
  for (size_t i = 1; i < members->size(); ++i) {
    const auto& p = (*members)[i];
    if (!p->AliveForTestUrl(test_url_)) continue;
    const uint32_t delay = p->LastDelayForTestUrl(test_url_);
    if (delay < min) {
      fastest = p;
      min = delay;
    }
  }
  bool present = false;
  if (fast_node_) {
    const std::string name = fast_node_->Name();
    for (const auto& p : *members)
      if (p->Name() == name) {
        present = true;
        break;
      }
  }
  // With a tolerance of 50 and a fastest delay of 100, a node in use at 150 stays and one at 151
  // is replaced.
  if (!fast_node_ || !present || !fast_node_->AliveForTestUrl(test_url_) ||
      uint32_t{fast_node_->LastDelayForTestUrl(test_url_)} > min + tolerance_)
    fast_node_ = fastest;
  return fast_node_;
}

Error URLTestGroup::Set(std::string_view name) {
  const ProxyList members = Members(false);
  for (const auto& p : *members) {
    if (p->Name() == name) {
      {
        std::lock_guard lk(mu_);
        selected_ = std::string(name);
      }
      // Has to follow the write to selected_: in the other order, a Pick between the two could
      // compute with the old name and share that result for the rest of the window.
      fast_single_.Reset();
      return Error();
    }
  }
  return ErrProxyNotExist;
}

// An empty name removes the fixed choice, since Compute skips its name lookup then.
void URLTestGroup::ForceSet(std::string_view name) {
  {
    std::lock_guard lk(mu_);
    selected_ = std::string(name);
  }
  fast_single_.Reset();
}

void URLTestGroup::HealthCheck() {
  fast_single_.Reset();
  GroupBase::HealthCheck();
  // Picks made during the check may have shared a choice based on delays that were not yet
  // updated.
  fast_single_.Reset();
}

Result<std::map<std::string, uint16_t>> URLTestGroup::URLTest(
    const ContextPtr& ctx, std::string_view, const utils::IntRanges<uint16_t>& expected) {
  return GroupBase::URLTest(ctx, test_url_, expected);
}

Json URLTestGroup::MarshalJSON() const {
  Json j = BaseJson();
  j["now"] = Now();
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  j["fixed"] = Fixed();
  return j;
}

}  // namespace torvane::adapter::outboundgroup
