#pragma once
// `GroupBase`: what the four group kinds share. It gathers the members from the group's
// providers, narrows them by the name and kind filters, and caches the result until some
// provider's version changes; an empty result gives the empty-fallback member alone. It turns
// repeated dial failures of members into an active health check of the providers, and tests
// the delay of every member at once.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/provider/regexp.h"
#include "core/common/encoding/json.h"

namespace torvane::adapter::outboundgroup {

// "get delay: all proxies timeout"
extern const Error ErrAllProxiesTimeout;

// The compiled name and kind filters of a group.
struct GroupFilters {
  std::vector<provider::RegexpPtr> Filter;
  std::vector<provider::RegexpPtr> ExcludeFilter;
  std::optional<std::vector<std::string>> ExcludeType;  // none when "exclude-type" is empty
};
// Splits "filter" and "exclude-filter" at "`" and compiles every piece; splits "exclude-type"
// at "|". A pattern that does not compile fails with "invalid filter regex: ..." or
// "invalid exclude-filter regex: ...".
Result<GroupFilters> CompileGroupFilters(std::string_view filter, std::string_view exclude_filter,
                                         std::string_view exclude_type);

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type;
  bool Hidden = false;
  std::string Icon;
  int64_t TestTimeout = 0;     // milliseconds of the failure window; 0 means 5000
  int64_t MaxFailedTimes = 0;  // 0 means 5
  constant::ProxyPtr EmptyFallback;
  std::vector<constant::provider::ProxyProviderPtr> Providers;
};

using ProxyList = std::shared_ptr<const std::vector<constant::ProxyPtr>>;

class GroupBase : public outbound::Base, public ProxyGroup, public constant::ProxyUnwrapper {
 public:
  GroupBase(GroupBaseOption option, GroupFilters filters);

  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  const constant::ProxyPtr& EmptyFallback() const { return empty_fallback_; }
  std::vector<constant::provider::ProxyProviderPtr> Providers() const override {
    return providers_;
  }
  std::vector<constant::ProxyPtr> Proxies() const override { return *Members(false); }
  void Touch() override;
  // Tests every member against url at once; "get delay: all proxies timeout" when none answered.
  Result<std::map<std::string, uint16_t>> URLTest(
      const ContextPtr& ctx, std::string_view url,
      const utils::IntRanges<uint16_t>& expected) override;

  // The current members, never empty. The list is shared and never modified; without a change
  // of any provider's version the same list comes back.
  ProxyList Members(bool touch) const;
  std::vector<constant::ProxyPtr> GetProxies(bool touch) const { return *Members(touch); }

  // Runs one health check of every provider; returns at once while one runs.
  virtual void HealthCheck();

  // Failures counted in the current window (tests).
  int64_t FailedTimes() const { return failed_times_.load(); }

  // Levels of groups from this one down to its deepest member group (1 without member groups).
  // Only the groups' own providers can hold groups, and their lists never change.
  int64_t Depth() const { return depth_; }

 protected:
  // Reports a failed dial or first write of a member of this kind.
  void OnDialFailed(constant::AdapterType member_type, const Error& err);
  // Reports a successful first write.
  void OnDialSuccess();
  // Dials through member: failures count toward the health check, the group joins the chain,
  // and a connection whose handshake waits for the first write reports that write.
  Result<constant::ConnPtr> DialThrough(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata,
                                        const constant::ProxyPtr& member);
  // The member's packet session with the group in its chain; count_failure reports an error.
  Result<constant::PacketConnPtr> ListenPacketThrough(const ContextPtr& ctx,
                                                      const constant::MetadataPtr& metadata,
                                                      const constant::ProxyPtr& member,
                                                      bool count_failure);
  // The keys every kind's JSON shares: "type", "all", "hidden", "icon", "emptyFallback".
  Json BaseJson() const;

  std::shared_ptr<GroupBase> SelfGroup() {
    return std::static_pointer_cast<GroupBase>(shared_from_this());
  }

 private:
  ProxyList Collect() const;

  const bool hidden_;
  const std::string icon_;
  const GroupFilters filters_;
  const std::vector<constant::provider::ProxyProviderPtr> providers_;
  std::mutex failed_mu_;
  std::atomic<int64_t> failed_times_{0};
  TimePoint failed_time_{};
  std::atomic<bool> failed_testing_{false};
  const Duration test_timeout_;
  const int64_t max_failed_times_;
  const constant::ProxyPtr empty_fallback_;
  const int64_t depth_;
  mutable std::mutex members_mu_;
  mutable std::vector<uint32_t> provider_versions_;
  mutable ProxyList members_;
};

// The groups that pick one member for every connection and hand the connection to it (select,
// fallback, url-test). A kind says how it picks (Pick) and which failures count toward the
// health check; dialing, UDP support, the layer-3 question, "now" and unwrapping all follow the
// picked member.
class PickingGroup : public GroupBase, public SelectAble {
 public:
  struct Counting {
    bool Dials = true;     // dial and first-write failures of members
    bool Packets = false;  // packet-session failures of members
  };
  PickingGroup(GroupBaseOption option, GroupFilters filters, bool disable_udp, Counting counting);

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  bool SupportUDP() const override { return !disable_udp_ && Pick(false)->SupportUDP(); }
  bool IsL3Protocol(const constant::Metadata& metadata) const override {
    return Pick(false)->IsL3Protocol(metadata);
  }
  std::string Now() const override { return Pick(false)->Name(); }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return Pick(touch); }

 protected:
  // The member a connection goes to now, never null; touch marks the group used.
  virtual constant::ProxyPtr Pick(bool touch) const = 0;

 private:
  const bool disable_udp_;
  const Counting counting_;
};

}  // namespace torvane::adapter::outboundgroup
