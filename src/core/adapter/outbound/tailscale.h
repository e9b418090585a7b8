#pragma once
// The Tailscale adapter: the core as a node of a tailnet (component/tailnet), carrying TCP
// connections and UDP sessions to the network's nodes, the subnets they advertise, or the
// internet through an exit node. Nothing starts when it is built: the first dial, UDP session
// or DNS query starts the node (once; others wait on that start), applies the route and
// exit-node preferences, and waits until the node reports its first state. The node's own
// traffic leaves through the adapter's dialer; its DNS is registered as "tailscale://NAME".
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/dns/resolver.h"

namespace torvane::tailnet {
class Node;
struct MaskedPrefs;
}  // namespace torvane::tailnet

namespace torvane::adapter::outbound {

struct TailscaleOption {
  BasicOption Basic;
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLanAccess;
  static const structure::RecordInfo& Fields();
};

// The preference change the options ask for at start; none when they ask for nothing.
std::optional<tailnet::MaskedPrefs> BuildTailscaleMaskedPrefs(const TailscaleOption& option);
// Whether the exit node is named by address or name, so that it can only be chosen from the
// node's status once the node runs.
bool TailscaleExitNodeNeedsStatus(const TailscaleOption& option);

class Tailscale final : public Base {
 public:
  Tailscale(BaseOption base, TailscaleOption option);
  ~Tailscale() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;

  // The node's DNS for one query (the registered transport's exchange).
  Result<dns::Message> ExchangeDNS(const ContextPtr& ctx, const dns::Message& query);
  // The node (tests).
  const std::shared_ptr<tailnet::Node>& Server() const { return server_; }

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option);
  Error Start();
  Error EnsureStarted(const ContextPtr& ctx);
  void WatchBackendState();
  void SetBackendInitialized(Error err);
  Error WaitBackendInitialized(const ContextPtr& ctx);
  Error ApplyPrefs(const ContextPtr& ctx);
  Error ApplyExitNodePrefs(const ContextPtr& ctx);

  std::shared_ptr<tailnet::Node> server_;
  dns::DnsResolverPtr dnsResolver_;
  TailscaleOption option_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  Once startOnce_;
  Error startErr_;
  Once backendInitOnce_;
  std::shared_ptr<Signal> backendInitCh_ = std::make_shared<Signal>();
  Error backendInitErr_;
  std::atomic<bool> serverStarted_{false};
  std::atomic<bool> closed_{false};
  std::function<void()> unregisterDNSResolver_;
};

Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option);

// The "tailscale" proxy kind.
ProxyKind TailscaleKind();

}  // namespace torvane::adapter::outbound
