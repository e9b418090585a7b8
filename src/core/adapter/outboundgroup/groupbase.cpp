/*
 * Gathers a group's members from its providers, dials through a chosen one and turns dial failures
 * into health checks. Members reuses its cached list while the provider versions stay the same and
 * otherwise runs Collect. DialThrough reports failures to OnDialFailed, which counts them within a
 * time window and starts HealthCheck at the limit. PickingGroup joins the parts by asking the
 * derived kind's Pick for the member. The group must be owned by a shared_ptr, because failure
 * reports take one through SelfGroup.
 */
#include "core/adapter/outboundgroup/groupbase.h"

#include <algorithm>
#include <set>

#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/ranges.h"
#include "core/component/callbackconn/callbackconn.h"
#include "core/log/log.h"

namespace torvane::adapter::outboundgroup {

const Error ErrAllProxiesTimeout = Error::Sentinel("get delay: all proxies timeout");

namespace {

constexpr int64_t kDefaultTestTimeoutMs = 5000;
constexpr int64_t kDefaultMaxFailedTimes = 5;

// Copies the fields, since the GroupBase constructor goes on reading and moving from the same
// option after the base is built.
outbound::BaseOption BaseOf(const GroupBaseOption& o) {
  outbound::BaseOption b;
  b.Name = o.Name;
  b.Type = o.Type;
  return b;
}

// Failures of these kinds are not counted. A refused connection through Direct, for one, comes
// from the destination and says nothing about the providers' members.
bool Skipped(constant::AdapterType t) {
  switch (t) {
    case constant::AdapterType::Direct:
    case constant::AdapterType::Reject:
    case constant::AdapterType::RejectDrop:
    case constant::AdapterType::Compatible:
    case constant::AdapterType::Pass: return true;
    default: return false;
  }
}

// Adds one to the deepest member group: member groups of depth 1 and 3 give 4, and none gives 1.
// It reads each member's stored depth, so member groups have to be built before the group that
// holds them.
int64_t DepthOf(const std::vector<constant::provider::ProxyProviderPtr>& providers) {
  int64_t below = 0;
  for (const auto& pd : providers) {
    if (pd->VehicleType() != constant::provider::VehicleType::Compatible) continue;
    for (const auto& p : pd->Proxies())
      if (auto group = std::dynamic_pointer_cast<GroupBase>(p->Adapter()))
        below = std::max(below, group->Depth());
  }
  return below + 1;
}

}  // namespace

Result<GroupFilters> CompileGroupFilters(std::string_view filter, std::string_view exclude_filter,
                                         std::string_view exclude_type) {
  GroupFilters out;
  auto f = provider::CompilePatterns(filter);
  if (!f.ok()) return Errorf("invalid filter regex: %w", f.error());
  out.Filter = std::move(*f);
  auto e = provider::CompilePatterns(exclude_filter);
  if (!e.ok()) return Errorf("invalid exclude-filter regex: %w", e.error());
  out.ExcludeFilter = std::move(*e);
  if (!exclude_type.empty()) {
    std::vector<std::string> types;
    size_t start = 0;
    // Runs one step past the end so that the last piece is pushed by the same code. "a|B" pushes
    // "a" at i = 1 and the folded "B" at i = 3; the size check comes first and keeps the index in
    // range.
    for (size_t i = 0; i <= exclude_type.size(); ++i) {
      if (i != exclude_type.size() && exclude_type[i] != '|') continue;
      types.push_back(structure::FoldCase(exclude_type.substr(start, i - start)));
      start = i + 1;
    }
    out.ExcludeType = std::move(types);
  }
  return out;
}

// Fields are initialized in the order the class declares them. depth_ reads providers_, so
// providers_ has to stay declared before it.
GroupBase::GroupBase(GroupBaseOption option, GroupFilters filters)
    : outbound::Base(BaseOf(option)),
      hidden_(option.Hidden),
      icon_(option.Icon),
      filters_(std::move(filters)),
      providers_(std::move(option.Providers)),
      test_timeout_(
          milliseconds(option.TestTimeout == 0 ? kDefaultTestTimeoutMs : option.TestTimeout)),
      max_failed_times_(option.MaxFailedTimes == 0 ? kDefaultMaxFailedTimes
                                                   : option.MaxFailedTimes),
      empty_fallback_(std::move(option.EmptyFallback)),
      depth_(DepthOf(providers_)) {}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

ProxyList GroupBase::Members(bool touch) const {
  // Versions are read before the lists. A provider that changes in between is then cached under
  // its older version and collected again on the next call; read afterwards, the new version could
  // be stored with the old list.
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    versions.push_back(p->Version());
  }
  std::lock_guard lk(members_mu_);
  if (members_ && versions == provider_versions_) return members_;
  ProxyList list = Collect();
  if (list->empty())
    return std::make_shared<const std::vector<constant::ProxyPtr>>(1, empty_fallback_);
  provider_versions_ = std::move(versions);
  members_ = list;
  return list;
}

ProxyList GroupBase::Collect() const {
  std::vector<constant::ProxyPtr> collected;
  if (filters_.Filter.empty()) {
    for (const auto& pd : providers_)
      for (auto& p : pd->Proxies()) collected.push_back(std::move(p));
  } else {
    for (const auto& pd : providers_) {
      // The group's own members skip the name filter; just the exclusions further down can remove
      // them.
      if (pd->VehicleType() == constant::provider::VehicleType::Compatible) {
        for (auto& p : pd->Proxies()) collected.push_back(std::move(p));
        continue;
      }
      std::set<std::string> taken;  // names are told apart per provider
      // Patterns form the outer loop, so their order beats the list's. "HK`JP" over "HK JP", "JP",
      // "HK" gives "HK JP", "HK", "JP", and taken keeps "HK JP" from coming back for the second
      // pattern.
      for (const auto& re : filters_.Filter) {
        for (auto& p : pd->Proxies()) {
          std::string name = p->Name();
          if (taken.count(name) || !re->Search(name)) continue;
          taken.insert(std::move(name));
          collected.push_back(std::move(p));
        }
      }
    }
    // The loop above ordered matches within one provider only. With "HK`JP", two providers give HK
    // 1, JP 1, HK 2, JP 2, and this pass regroups them as HK 1, HK 2, JP 1, JP 2. Here seen spans
    // all providers, so of several members with one name the first stays.
    if (providers_.size() > 1 && filters_.Filter.size() > 1) {
      std::vector<constant::ProxyPtr> ordered;
      std::set<std::string> seen;
      for (const auto& re : filters_.Filter)
        for (const auto& p : collected) {
          std::string name = p->Name();
          if (!seen.count(name) && re->Search(name)) {
            seen.insert(std::move(name));
            ordered.push_back(p);
          }
        }
      // What is left matches no pattern, which means it came from a Compatible provider; it goes
      // last in its collected order.
      for (const auto& p : collected) {
        std::string name = p->Name();
        if (seen.insert(name).second) ordered.push_back(p);
      }
      collected = std::move(ordered);
    }
  }
  if (!filters_.ExcludeFilter.empty())
    std::erase_if(collected, [&](const constant::ProxyPtr& p) {
      return provider::MatchAny(filters_.ExcludeFilter, p->Name());
    });
  if (filters_.ExcludeType) {
    const auto& types = *filters_.ExcludeType;
    std::erase_if(collected, [&](const constant::ProxyPtr& p) {
      // The folded kind must equal a listed piece in full; a part of the name excludes nothing.
      const std::string kind = structure::FoldCase(p->Type().String());
      return std::find(types.begin(), types.end(), kind) != types.end();
    });
  }
  return std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(collected));
}

Result<std::map<std::string, uint16_t>> GroupBase::URLTest(
    const ContextPtr& ctx, std::string_view url, const utils::IntRanges<uint16_t>& expected) {
  const ProxyList members = Members(false);
  struct Shared {
    std::mutex mu;
    std::map<std::string, uint16_t> delays;
    WaitGroup wg;
  };
  // Owned jointly with the tasks, because a task may still be inside Done when Wait returns and
  // this call's frame goes away.
  auto shared = std::make_shared<Shared>();
  const std::string u(url);
  for (const auto& member : *members) {
    // Added before the task starts, so Wait cannot see a zero count while tasks are still being
    // launched.
    shared->wg.Add();
    StartTask("group-url-test", [shared, member, ctx, u, expected] {
      auto d = member->URLTest(ctx, u, expected);
      if (d.ok()) {
        std::lock_guard lk(shared->mu);
        // Keyed by name: of two members with the same name, the one that finishes last sets the
        // delay.
        shared->delays[member->Name()] = *d;
      }
      shared->wg.Done();
    });
  }
  shared->wg.Wait();
  std::lock_guard lk(shared->mu);
  if (shared->delays.empty()) return ErrAllProxiesTimeout;
  return shared->delays;
}

// Works in a task of its own, so the failed dial does not wait for a health check, and the
// captured self keeps the group alive meanwhile. With a limit of 5, failure 1 opens the window, 2
// to 4 are counted and 5 starts the check.
void GroupBase::OnDialFailed(constant::AdapterType member_type, const Error& err) {
  if (Skipped(member_type) || Is(err, outbound::ErrNoSupport)) return;
  StartTask("group-dial-failed", [self = SelfGroup(), text = err.Text()] {
    // A refusal bypasses the counter and checks at once. It is recognized by the error's text, so
    // added context around it does not matter.
    if (text.find("connection refused") != std::string::npos) {
      self->HealthCheck();
      return;
    }
    // Still held when HealthCheck runs below, so HealthCheck must not lock failed_mu_. Counted
    // failures arriving meanwhile wait here.
    std::lock_guard lk(self->failed_mu_);
    const int64_t count = self->failed_times_.fetch_add(1) + 1;
    if (count == 1) {
      log::Debugln("ProxyGroup: %s first failed", self->Name());
      self->failed_time_ = torvane::Now();
      return;
    }
    // The window is measured from the first failure. With 100 ms, failures at 0 and 10 followed by
    // one at 160 reset the count to 0; the late one is not kept, and the next failure opens a new
    // window.
    if (torvane::Now() - self->failed_time_ > self->test_timeout_) {
      self->failed_times_.store(0);
      return;
    }
    log::Debugln("ProxyGroup: %s failed count: %d", self->Name(), count);
    if (count >= self->max_failed_times_) {
      log::Warnln("because %s failed multiple times, activate health check", self->Name());
      self->HealthCheck();
    }
  });
}

void GroupBase::OnDialSuccess() {
  // While a check runs the count is left alone, as HealthCheck clears it at its end.
  if (!failed_testing_.load()) failed_times_.store(0);
}

void GroupBase::HealthCheck() {
  // The exchange lets one caller through; others see true and leave without waiting for the
  // result.
  if (failed_testing_.exchange(true)) return;
  WaitGroup wg;
  for (const auto& pd : providers_) {
    wg.Add();
    StartTask("group-health-check", [pd, &wg] {
      pd->HealthCheck();
      wg.Done();
    });
  }
  wg.Wait();
  failed_testing_.store(false);
  failed_times_.store(0);
}

Result<constant::ConnPtr> GroupBase::DialThrough(const ContextPtr& ctx,
                                                 const constant::MetadataPtr& metadata,
                                                 const constant::ProxyPtr& member) {
  auto conn = member->DialContext(ctx, metadata);
  // Copied out so that the write callback below needs the kind alone and does not hold the member.
  const constant::AdapterType kind = member->Type();
  if (!conn.ok()) {
    OnDialFailed(kind, conn.error());
    return conn.error();
  }
  (*conn)->AppendToChains(*this);
  // A connection that still owes its handshake has proved nothing yet, so its first write decides
  // between success and failure.
  if (net::NeedHandshake(*conn)) {
    // Weak, so that a long-lived connection does not keep a removed group alive; a report that
    // arrives after the group is gone is dropped.
    std::weak_ptr<GroupBase> weak = SelfGroup();
    return callbackconn::NewFirstWriteCallBackConn(*conn, [weak, kind](Error err) {
      auto self = weak.lock();
      if (!self) return;
      if (err)
        self->OnDialFailed(kind, err);
      else
        self->OnDialSuccess();
    });
  }
  return conn;
}

Result<constant::PacketConnPtr> GroupBase::ListenPacketThrough(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata, const constant::ProxyPtr& member,
    bool count_failure) {
  auto pc = member->ListenPacketContext(ctx, metadata);
  if (!pc.ok()) {
    if (count_failure) OnDialFailed(member->Type(), pc.error());
    return pc.error();
  }
  (*pc)->AppendToChains(*this);
  return pc;
}

Json GroupBase::BaseJson() const {
  Json all = Json::array();
  const ProxyList members = Members(false);
  for (const auto& p : *members) all.push_back(p->Name());
  Json j = Json::object();
  j["type"] = std::string(Type().String());
  j["all"] = std::move(all);
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  // The key is written even without a fallback member, then with an empty string.
  j["emptyFallback"] = empty_fallback_ ? empty_fallback_->Name() : std::string();
  return j;
}

PickingGroup::PickingGroup(GroupBaseOption option, GroupFilters filters, bool disable_udp,
                           Counting counting)
    : GroupBase(std::move(option), std::move(filters)),
      disable_udp_(disable_udp),
      counting_(counting) {}

Result<constant::ConnPtr> PickingGroup::DialContext(const ContextPtr& ctx,
                                                    const constant::MetadataPtr& metadata) {
  if (counting_.Dials) return DialThrough(ctx, metadata, Pick(true));
  // A kind that does not count dials goes straight to the member: neither the error nor the first
  // write is reported, but the group still joins the chain.
  auto conn = Pick(true)->DialContext(ctx, metadata);
  if (conn.ok()) (*conn)->AppendToChains(*this);
  return conn;
}

Result<constant::PacketConnPtr> PickingGroup::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  return ListenPacketThrough(ctx, metadata, Pick(true), counting_.Packets);
}

}  // namespace torvane::adapter::outboundgroup
