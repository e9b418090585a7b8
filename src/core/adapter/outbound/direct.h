#pragma once
// The direct adapter: traffic goes straight to its destination through the machine's own
// network stack, with the resolver for direct connections, refusing connections that would loop
// back into the core itself. "COMPATIBLE" is the same adapter under another name and kind.
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/component/loopback/detector.h"

namespace torvane::adapter::outbound {

// Entry of "type: direct". "dialer-proxy" has no effect on it.
struct DirectOption {
  BasicOption Basic;
  std::string Name;
  static const structure::RecordInfo& Fields();
};

class Direct final : public Base {
 public:
  explicit Direct(BaseOption option);

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  // A named destination is resolved by the direct resolver when it has no address yet, or
  // always when the direct resolver is not the default one.
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  loopback::DetectorPtr loop_back_;  // none when DISABLE_LOOPBACK_DETECTOR is true
};

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);

// The "direct" proxy kind.
ProxyKind DirectKind();
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();

}  // namespace torvane::adapter::outbound
