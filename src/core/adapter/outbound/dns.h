#pragma once
// The DNS adapter ("type: dns"): an outbound that never leaves the process. Every stream or
// datagram sent to it is taken as DNS and answered by the core's DNS service.
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"

namespace torvane::adapter::outbound {

// Queries of one packet connection being answered at once; more are dropped, as a full UDP
// session queue drops datagrams, so that a flood cannot pile up tasks.
inline constexpr int kDnsMaxInFlight = 64;
// A datagram longer than this is dropped unanswered (the write still reports success).
inline constexpr size_t kDnsMaxPacket = 2048;

struct DnsOption {
  BasicOption Basic;
  std::string Name;
  static const structure::RecordInfo& Fields();
};

class Dns final : public Base {
 public:
  explicit Dns(BaseOption option);
  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  // A missing destination address becomes 127.0.0.2; never fails.
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);
ProxyKind DnsKind();

}  // namespace torvane::adapter::outbound
