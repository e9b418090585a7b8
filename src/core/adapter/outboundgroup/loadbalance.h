#pragma once
// The load-balance group ("load-balance"): spreads connections over the alive members by
// consistent hashing of the destination (one site keeps one member), round robin, or sticky
// sessions (one source and destination pair keeps one member for 10 minutes). It has no fixed
// member and cannot be set by name.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/adapter/outboundgroup/selector.h"

namespace torvane::adapter::outboundgroup {

// "unsupported strategy"
extern const Error ErrUnsupportedStrategy;

// Picks one member of a never-empty list for a connection.
using StrategyFn =
    std::function<constant::ProxyPtr(const std::vector<constant::ProxyPtr>& members,
                                     const constant::Metadata& metadata, bool touch)>;

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(GroupKindOption option, StrategyFn strategy);

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  // True unless "disable-udp" is set; no member is asked.
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  std::string Now() const override { return std::string(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  // {"type", "all", "testUrl", "expectedStatus", "hidden", "icon", "emptyFallback"}.
  Json MarshalJSON() const override;

 private:
  const bool disable_udp_;
  const StrategyFn strategy_;
  const std::string test_url_;
  const std::string expected_status_;
};

// "unsupported strategy: <text>" unless strategy is "consistent-hashing", "round-robin" or
// "sticky-sessions".
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(GroupKindOption option,
                                                    std::string_view strategy);

// The published jump consistent hash: a bucket in [0, buckets) for key.
int32_t JumpHash(uint64_t key, int32_t buckets);
// The destination key: an IP host as written, else the host's registrable domain, else the
// destination address text, else "".
std::string DestinationKey(const constant::Metadata& metadata);
// The source address text followed by the destination key.
std::string SourceDestinationKey(const constant::Metadata& metadata);

}  // namespace torvane::adapter::outboundgroup
