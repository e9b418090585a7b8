/*
 * Lets connections be dialed through another proxy. A dialer made from a name looks its proxy up
 * in the linked tunnel on each call and hands the call to a fresh dialer bound to that proxy,
 * which builds the metadata, asks the proxy for a stream or packet connection and may pass the
 * result through the installed trackers. A task-local count of nested dials bounds chains of such
 * dialers. The destination dialer only adapts a destination to the address arguments of the dialer
 * it holds.
 */
#include "core/component/proxydialer/proxydialer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/common/encoding/format.h"
#include "core/common/net/bind_packet_conn.h"
#include "core/common/runtime/runtime.h"

namespace torvane::proxydialer {

namespace {

struct Trackers {
  std::mutex mu;
  TCPTrackerFunc tcp;
  UDPTrackerFunc udp;
};
// The function-local static is built on first use, so callers do not depend on the initialisation
// order of other globals.
Trackers& GetTrackers() {
  static Trackers t;
  return t;
}

// The demangler allocates its result with malloc, hence the free; when it fails the result is
// null, which free accepts, and the raw type name is returned.
std::string TypeName(const std::type_info& ti) {
  int status = 0;
  char* name = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? std::string(name) : std::string(ti.name());
  std::free(name);
  return out;
}

// How many dialer-proxy dials the current task is inside of (a task-local count: a dial waits,
// and the task may continue on another thread).
const int kDepthKey = runtime::NewTaskLocalKey();

// The increment comes before the test, so kMaxDialerProxyDepth nested dials pass and the next one
// is refused. The destructor undoes the increment on every return path, the refusal included, so a
// failed dial leaves the count as it was.
struct DepthGuard {
  DepthGuard() : depth(runtime::TaskLocalInt(kDepthKey)) { ++depth; }
  ~DepthGuard() { --depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool TooDeep() const { return depth > kMaxDialerProxyDepth; }
  int& depth;
};

Error TooDeepError() {
  return Errorf("dialer-proxy chain is longer than %d proxies (a dialer-proxy loop?)",
                kMaxDialerProxyDepth);
}

constant::MetadataPtr InnerMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::INNER;
  return m;
}

class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic)
      : proxy_(std::move(proxy)), statistic_(statistic) {}

  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override {
    DepthGuard depth;
    if (depth.TooDeep()) return TooDeepError();
    constant::MetadataPtr m = InnerMetadata();
    if (Error e = m->SetRemoteAddress(address)) return e;
    // Any network name without "udp" in it, such as "tcp4", takes the stream path.
    if (network.find("udp") == std::string_view::npos) {
      auto conn = proxy_->DialContext(ctx, m);
      if (!conn) return conn.error();
      constant::ConnPtr c = *conn;
      if (statistic_) {
        // The tracker is copied under the lock and called after its release, so a slow tracker, or
        // one that calls SetTrackers, does not hold up or deadlock on this mutex.
        TCPTrackerFunc track;
        {
          std::lock_guard<std::mutex> lock(GetTrackers().mu);
          track = GetTrackers().tcp;
        }
        if (track) c = track(c, m);
      }
      return net::ConnPtr(c);
    }
    // A UDP dial opens a packet connection and binds it to one destination, so that the caller
    // gets an ordinary connection.
    auto pc = listenPacket(ctx, m);
    if (!pc) return pc.error();
    // Binding needs an IP address, so a host name is resolved first. On failure the packet
    // connection is closed here, since the caller never receives it.
    if (!m->Resolved()) {
      if (Error e = (*pc)->ResolveUDP(ctx, *m)) {
        (*pc)->Close();
        return e;
      }
    }
    std::optional<net::Addr> dst = m->UDPAddr();
    if (!dst) {
      (*pc)->Close();
      return Errorf("proxyDialer: no address for %s", m->RemoteAddress());
    }
    return net::ConnPtr(net::NewBindPacketConn(*pc, *dst));
  }

  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                          std::string_view, const net::AddrPort& remote) override {
    if (network.substr(0, 3) != "udp")
      return Errorf("proxyDialer only support udp network, but got: %s", network);
    DepthGuard depth;
    if (depth.TooDeep()) return TooDeepError();
    constant::MetadataPtr m = InnerMetadata();
    m->DstIP = remote.Addr().Unmap();
    m->DstPort = remote.Port();
    auto pc = listenPacket(ctx, m);
    if (!pc) return pc.error();
    return net::PacketConnPtr(*pc);
  }

 private:
  Result<constant::PacketConnPtr> listenPacket(const ContextPtr& ctx,
                                               const constant::MetadataPtr& m) {
    // Set before the proxy is asked, so that the proxy and the tracker, which share this metadata
    // object, both see a UDP flow.
    m->NetWork = constant::NetWork::UDP;
    auto pc = proxy_->ListenPacketContext(ctx, m);
    if (!pc) return pc.error();
    constant::PacketConnPtr out = *pc;
    if (statistic_) {
      UDPTrackerFunc track;
      {
        std::lock_guard<std::mutex> lock(GetTrackers().mu);
        track = GetTrackers().udp;
      }
      if (track) out = track(out, m);
    }
    return out;
  }

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

class ByNameProxyDialer final : public constant::Dialer {
 public:
  ByNameProxyDialer(std::string name, TunnelLinkPtr link)
      : proxyName_(std::move(name)), link_(std::move(link)) {}

  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override {
    auto d = Resolve();
    if (!d) return d.error();
    return (*d)->DialContext(ctx, network, address);
  }
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                          std::string_view address,
                                          const net::AddrPort& remote) override {
    auto d = Resolve();
    if (!d) return d.error();
    return (*d)->ListenPacket(ctx, network, address, remote);
  }

 private:
  // Runs on every call and keeps nothing, so a tunnel linked after this dialer was made, or
  // another proxy now held under the same name, is picked up by the next dial.
  Result<constant::DialerPtr> Resolve() const {
    constant::TunnelPtr tunnel = link_ ? link_->Get() : nullptr;
    // The cast gives null for a null pointer too, so a missing link, a tunnel that is gone and a
    // tunnel of another type share one error path; the first two are reported as "<nil>".
    auto* t = dynamic_cast<const Tunnel*>(tunnel.get());
    if (!t) {
      const constant::Tunnel* held = tunnel.get();
      std::string type = held ? TypeName(typeid(*held)) : std::string("<nil>");
      return Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: %s", type);
    }
    if (constant::ProxyPtr proxy = t->ProxyByName(proxyName_))
      return constant::DialerPtr(std::make_shared<ProxyDialer>(proxy, true));
    return Errorf("proxyName[%s] not found", proxyName_);
  }

  std::string proxyName_;
  TunnelLinkPtr link_;
};

}  // namespace

// Both trackers change under one lock. An empty function turns tracking off for its kind, and
// connections already opened keep the tracker they were given.
void SetTrackers(TCPTrackerFunc tcp, UDPTrackerFunc udp) {
  std::lock_guard<std::mutex> lock(GetTrackers().mu);
  GetTrackers().tcp = std::move(tcp);
  GetTrackers().udp = std::move(udp);
}

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<ProxyDialer>(std::move(proxy), statistic);
}

void TunnelLink::Link(const constant::TunnelPtr& tunnel) {
  std::lock_guard<std::mutex> lock(mu_);
  tunnel_ = tunnel;
}

// The link does not own the tunnel: the result is null before Link is called and after the
// tunnel's last owner has gone, and otherwise keeps the tunnel alive while the caller holds it.
constant::TunnelPtr TunnelLink::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tunnel_.lock();
}

TunnelLinkPtr NewTunnelLink(const constant::TunnelPtr& tunnel) {
  auto link = std::make_shared<TunnelLink>();
  if (tunnel) link->Link(tunnel);
  return link;
}

constant::DialerPtr NewByName(std::string proxyName, TunnelLinkPtr link) {
  return std::make_shared<ByNameProxyDialer>(std::move(proxyName), std::move(link));
}

std::string Destination::String() const {
  std::string host = Fqdn.empty() ? Addr.Unmap().String() : Fqdn;
  return net::JoinHostPort(host, std::to_string(Port));
}

Result<net::ConnPtr> DestinationDialer::DialContext(const ContextPtr& ctx, std::string_view network,
                                                    const Destination& destination) {
  return cDialer->DialContext(ctx, network, destination.String());
}

Result<net::PacketConnPtr> DestinationDialer::ListenPacket(const ContextPtr& ctx,
                                                           const Destination& destination) {
  return cDialer->ListenPacket(ctx, "udp", "", net::AddrPort(destination.Addr, destination.Port));
}

std::shared_ptr<DestinationDialer> NewDestinationDialer(constant::DialerPtr d) {
  return std::make_shared<DestinationDialer>(std::move(d));
}

}  // namespace torvane::proxydialer
