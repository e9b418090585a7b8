/*
 * Chooses a member by walking the current list, with an optional choice by name that Set and
 * ForceSet store in selected_. PickingGroup calls Pick for dials, for the UDP and layer-3
 * questions and for "now", so even MarshalJSON can drop a choice that is no longer alive. mu_
 * guards selected_ and is released before a member is tested.
 */
#include "core/adapter/outboundgroup/fallback.h"

#include "core/common/utils/ranges.h"

namespace torvane::adapter::outboundgroup {

namespace {
constexpr Duration kSetTestTimeout = seconds(5);
}  // namespace

Fallback::Fallback(GroupKindOption option)
    : PickingGroup(std::move(option.Base), std::move(option.Filters), option.DisableUDP,
                   {.Dials = true, .Packets = false}),
      test_url_(std::move(option.TestUrl)),
      expected_status_(std::move(option.ExpectedStatus)) {}

std::shared_ptr<Fallback> NewFallback(GroupKindOption option) {
  option.Base.Type = constant::AdapterType::Fallback;
  return std::make_shared<Fallback>(std::move(option));
}

std::string Fallback::Fixed() const {
  std::lock_guard lk(mu_);
  return selected_;
}

// With members a, b, c and b fixed, a is skipped and b is returned while alive. If b is dead, the
// choice is cleared and this walk goes on to c; the next walk starts at a again.
constant::ProxyPtr Fallback::Pick(bool touch) const {
  const ProxyList members = Members(touch);
  std::string selected = Fixed();
  bool passed_fixed = selected.empty();
  for (const auto& p : *members) {
    if (!passed_fixed) {
      if (p->Name() != selected) continue;
      if (p->AliveForTestUrl(test_url_)) return p;
      // The fixed member is not alive: drop the choice unless Set replaced it meanwhile, and
      // take the first alive member after it.
      std::lock_guard lk(mu_);
      if (selected_ == selected) selected_.clear();
      passed_fixed = true;
      continue;
    }
    if (p->AliveForTestUrl(test_url_)) return p;
  }
  // Members gives at least the empty-fallback member, so front() is valid.
  return members->front();
}

Error Fallback::Set(std::string_view name) {
  constant::ProxyPtr member;
  const ProxyList members = Members(false);
  for (const auto& p : *members)
    if (p->Name() == name) {
      member = p;
      break;
    }
  // Checked before anything is stored, so an unknown name leaves the former choice in place.
  if (!member) return ErrProxyNotExist;
  {
    // Held for the store alone: the test below can take seconds, and Pick and Fixed need the same
    // mutex.
    std::lock_guard lk(mu_);
    selected_ = std::string(name);
  }
  if (!member->AliveForTestUrl(test_url_)) {
    // An expected status that does not parse gives empty ranges and does not fail Set.
    auto ranges = utils::NewUnsignedRanges<uint16_t>(expected_status_);
    auto [ctx, cancel] = WithTimeout(Background(), kSetTestTimeout);
    (void)member->URLTest(ctx, test_url_, ranges.ok() ? *ranges : utils::IntRanges<uint16_t>());
    cancel();
  }
  return Error();
}

void Fallback::ForceSet(std::string_view name) {
  std::lock_guard lk(mu_);
  selected_ = std::string(name);
}

Json Fallback::MarshalJSON() const {
  Json j = BaseJson();
  j["now"] = Now();
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  j["fixed"] = Fixed();
  return j;
}

}  // namespace torvane::adapter::outboundgroup
