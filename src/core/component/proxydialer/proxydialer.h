#pragma once
// Dialing through one of the configured proxies instead of directly: for an outbound whose
// "dialer-proxy" names another proxy, for the time service, and for components that take a
// dialer. A dial becomes an in-process request of the inner kind to that proxy: a connection
// for stream networks, a packet connection for UDP. The by-name dialer looks the proxy up in
// the tunnel's current table at every dial, so it always uses what the configuration holds
// under that name.
//
// A by-name dialer reaches its tunnel through a `TunnelLink`, which holds the tunnel weakly:
// the tunnel holds the proxy table, the table the adapters, the adapters their dialers, and a
// strong pointer back to the tunnel would keep all of them alive for ever. Parsing a
// configuration makes one unlinked link for all of its adapters; the executor links it to the
// tunnel it applies that configuration to, so a configuration that is only parsed (a check, a
// parse that fails) never dials through the running tunnel.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/constant/adapters.h"
#include "core/constant/lookup.h"
#include "core/constant/tunnel.h"

namespace torvane::proxydialer {

using ProxyTable = std::unordered_map<std::string, constant::ProxyPtr>;

// What the by-name dialer needs of the tunnel besides the tunnel interface: a lookup in its
// current proxy table. The tunnel implements both.
using Tunnel = constant::ProxyLookup;

// Dials through proxies nest (a proxy whose dialer-proxy has a dialer-proxy, ...); a chain that
// comes back to itself through a group would recurse until the stack ends, so one dial may pass
// through at most this many dialer proxies.
inline constexpr int kMaxDialerProxyDepth = 32;

// The statistics manager installs these at start: they register a connection (a packet
// connection) with it and count its bytes without touching the manager's totals.
using TCPTrackerFunc =
    std::function<constant::ConnPtr(constant::ConnPtr, const constant::MetadataPtr&)>;
using UDPTrackerFunc =
    std::function<constant::PacketConnPtr(constant::PacketConnPtr, const constant::MetadataPtr&)>;
void SetTrackers(TCPTrackerFunc tcp, UDPTrackerFunc udp);

// The tunnel that the by-name dialers of one configuration dial through, held weakly; empty
// until linked. Linking again replaces it.
class TunnelLink {
 public:
  void Link(const constant::TunnelPtr& tunnel);
  // The linked tunnel while it lives; null before a link or after the tunnel is gone.
  constant::TunnelPtr Get() const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<constant::Tunnel> tunnel_;
};
using TunnelLinkPtr = std::shared_ptr<TunnelLink>;
// A new link, already linked to tunnel when one is given.
TunnelLinkPtr NewTunnelLink(const constant::TunnelPtr& tunnel = nullptr);

// Dials through proxy; with statistic on, what it opens is listed among the connections.
constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic);
// Dials through the proxy of that name in the current table of the tunnel that link names at
// the time of the dial.
constant::DialerPtr NewByName(std::string proxyName, TunnelLinkPtr link);

// A destination as network toolkits give it: an address or a domain name, and a port.
struct Destination {
  net::IP Addr;
  std::string Fqdn;
  uint16_t Port = 0;
  // "host:port", brackets around an IPv6 address; the name when there is one.
  std::string String() const;
};

// Adapts a Dialer to toolkits that give destinations as records.
class DestinationDialer {
 public:
  explicit DestinationDialer(constant::DialerPtr d) : cDialer(std::move(d)) {}
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   const Destination& destination);
  // A UDP socket toward the destination's address (a name is not passed on).
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, const Destination& destination);

  constant::DialerPtr cDialer;
};
std::shared_ptr<DestinationDialer> NewDestinationDialer(constant::DialerPtr d);

}  // namespace torvane::proxydialer
