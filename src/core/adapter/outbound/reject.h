#pragma once
// The reject adapter: every connection ends at once (or, in the drop variant, stays silent for
// a minute before it ends) and every datagram is swallowed. Its built-in instances are
// "REJECT", "REJECT-DROP", "PASS" and "PASS-RULE".
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"

namespace torvane::adapter::outbound {

// How long a REJECT-DROP connection stays open and silent.
inline constexpr Duration kDropWait = seconds(60);

// Entry of "type: reject"; only the name is used.
struct RejectOption {
  BasicOption Basic;
  std::string Name;
  static const structure::RecordInfo& Fields();
};

class Reject final : public Base {
 public:
  Reject(BaseOption option, bool drop, Duration drop_wait = kDropWait);
  Reject(BaseOption option, utils::UUID id);

  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  // A missing destination IP becomes 0.0.0.0; never fails.
  Result<constant::PacketConnPtr> ListenPacketContext(
      const ContextPtr& ctx, const constant::MetadataPtr& metadata) override;
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) override;

 private:
  bool drop_ = false;
  Duration drop_wait_ = kDropWait;
};

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

// The "reject" proxy kind: a plain reject adapter with the decoded name only.
ProxyKind RejectKind();
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();

}  // namespace torvane::adapter::outbound
