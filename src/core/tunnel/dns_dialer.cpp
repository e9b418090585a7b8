/*
 * Opens the connections that carry queries to DNS upstreams. Both public methods build INNER
 * metadata for the destination, and Choose then yields either an outbound or, as a null outbound,
 * a direct dial with an optional interface to bind to. Connections through an outbound are logged
 * and wrapped in a tracker, while direct ones go straight to the dialer package. UDP needs a
 * numeric destination, so Resolve runs before the choice; TCP keeps its host name unless the rules
 * or the outbound call for an address.
 */
#include "core/tunnel/dns_dialer.h"

#include "core/common/encoding/format.h"
#include "core/common/net/bind_packet_conn.h"
#include "core/component/dialer/dialer.h"
#include "core/tunnel/statistic/tracker.h"

namespace torvane::tunnel {
namespace {

class DNSDialer final : public constant::Dialer {
 public:
  DNSDialer(TunnelPtr t, resolver::ResolverPtr r, constant::ProxyAdapterPtr a, std::string name)
      : tunnel_(std::move(t)), r_(std::move(r)), adapter_(std::move(a)), name_(std::move(name)) {}

  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    if (Error e = m->SetRemoteAddress(address)) return e;
    // A substring test, so "tcp4" and "tcp6" count as TCP too, and a text without "tcp" is handled
    // as UDP.
    const bool tcp = network.find("tcp") != std::string_view::npos;
    if (!tcp) {
      m->NetWork = constant::NetWork::UDP;
      if (Error e = Resolve(ctx, *m)) return e;
    }
    std::string iface;
    constant::RulePtr rule;
    auto out = Choose(ctx, m, iface, rule);
    if (!out.ok()) return out.error();
    constant::ProxyAdapterPtr proxy = *out;
    if (!tcp) {
      // A null proxy is no error here: it means that Choose settled on a direct dial, bound to
      // iface if that is set.
      if (proxy) {
        auto pc = TrackedPacketConn(ctx, proxy, m, rule);
        if (!pc.ok()) return pc.error();
        return net::ConnPtr(net::NewBindPacketConn(
            *pc, net::Addr::UDP(net::AddrPort(m->DstIP.Unmap(), m->DstPort))));
      }
      std::vector<dialer::Option> opts;
      if (!iface.empty()) opts.push_back(dialer::WithInterface(iface));
      // Dials the address resolved above instead of the address argument, so no second lookup by
      // another resolver can pick a different one.
      return dialer::DialContext(
          ctx, network, net::JoinHostPort(m->DstIP.Unmap().String(), std::to_string(m->DstPort)),
          opts);
    }
    if (proxy) {
      // Such an outbound is given an address instead of a name: Host is cleared only after Resolve
      // succeeded, or the metadata would be left with no destination at all. After a "RULES"
      // choice DstIP is already set and Resolve returns at once.
      if (proxy->IsL3Protocol(*m)) {
        if (Error e = Resolve(ctx, *m)) return e;
        m->Host.clear();
      }
      auto c = proxy->DialContext(ctx, m);
      if (!c.ok()) {
        LogMetadataErr(*m, rule, proxy, c.error());
        return c.error();
      }
      LogMetadata(*m, rule, **c, tunnel_->Mode());
      // Listed with the tunnel's connections; its bytes stay out of the core's totals.
      return net::ConnPtr(statistic::NewTCPTracker(*c, tunnel_->Manager(), m, rule, 0, 0, false));
    }
    std::vector<dialer::Option> opts;
    if (!iface.empty()) opts.push_back(dialer::WithInterface(iface));
    // The address may still hold a host name on this path, so the dialer gets the same resolver
    // that Resolve uses.
    if (r_) opts.push_back(dialer::WithResolver(r_));
    return dialer::DialContext(ctx, network, address, opts);
  }

  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                          std::string_view address,
                                          const net::AddrPort& remote) override {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    m->NetWork = constant::NetWork::UDP;
    // The destination is address; a caller that binds nowhere in particular ("") names it as
    // remote, as every other dialer takes it.
    if (Error e = m->SetRemoteAddress(address.empty() ? remote.String() : std::string(address)))
      return e;
    if (Error e = Resolve(ctx, *m)) return e;
    std::string iface;
    constant::RulePtr rule;
    auto out = Choose(ctx, m, iface, rule);
    if (!out.ok()) return out.error();
    if (constant::ProxyAdapterPtr proxy = *out) return TrackedPacketConn(ctx, proxy, m, rule);
    std::vector<dialer::Option> opts;
    if (!iface.empty()) opts.push_back(dialer::WithInterface(iface));
    return dialer::ListenPacket(ctx, network, "", net::AddrPort(m->DstIP.Unmap(), m->DstPort),
                                opts);
  }

 private:
  // A packet connection through the outbound, logged and listed like tunnel traffic (its bytes
  // stay out of the core's totals).
  Result<net::PacketConnPtr> TrackedPacketConn(const ContextPtr& ctx,
                                               const constant::ProxyAdapterPtr& proxy,
                                               const constant::MetadataPtr& m,
                                               const constant::RulePtr& rule) {
    // Tested before dialling, so that the error names the adapter and nothing has been opened that
    // would need closing.
    if (!proxy->SupportUDP())
      return Errorf("proxy adapter [%s] UDP is not supported", proxy->Name());
    auto pc = proxy->ListenPacketContext(ctx, m);
    if (!pc.ok()) {
      LogMetadataErr(*m, rule, proxy, pc.error());
      return pc.error();
    }
    LogMetadata(*m, rule, **pc, tunnel_->Mode());
    return net::PacketConnPtr(
        statistic::NewUDPTracker(*pc, tunnel_->Manager(), m, rule, 0, 0, false));
  }

  Error Resolve(const ContextPtr& ctx, constant::Metadata& m) {
    // A destination that is already numeric needs no lookup, which also makes repeated calls on
    // the same metadata cheap. On failure m stays unchanged.
    if (m.DstIP.IsValid()) return {};
    auto ip = resolver::ResolveIPWithResolver(ctx, m.Host, r_);
    if (!ip.ok()) return ip.error();
    m.DstIP = *ip;
    return {};
  }

  // The outbound, or none with the interface to bind to (empty for none).
  Result<constant::ProxyAdapterPtr> Choose(const ContextPtr& ctx, const constant::MetadataPtr& m,
                                           std::string& iface, constant::RulePtr& rule) {
    // The order of these cases is the precedence: a fixed adapter wins over any name, and rule
    // then stays null.
    if (adapter_) return adapter_;
    if (name_ == "RULES") {
      // Resolved before matching, for TCP as well, so the rules see an address. The matched rule
      // is handed back for the log and the tracker.
      if (Error e = Resolve(ctx, *m)) return e;
      auto d = tunnel_->ResolveMetadata(m);
      if (!d.ok()) return d.error();
      rule = d->rule;
      return constant::ProxyAdapterPtr(d->proxy);
    }
    if (name_.empty()) return constant::ProxyAdapterPtr();
    auto proxies = tunnel_->Proxies();
    if (auto it = proxies.find(name_); it != proxies.end()) {
      m->SpecialProxy = name_;
      return constant::ProxyAdapterPtr(it->second);
    }
    // A name that no proxy bears is taken as an interface: "eth0" without a proxy called that
    // gives a null outbound and iface "eth0".
    iface = name_;
    return constant::ProxyAdapterPtr();
  }

  TunnelPtr tunnel_;
  resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr adapter_;
  std::string name_;
};

}  // namespace

constant::DialerPtr NewDNSDialer(TunnelPtr tunnel, resolver::ResolverPtr r,
                                 constant::ProxyAdapterPtr adapter, std::string proxy_name) {
  return std::make_shared<DNSDialer>(std::move(tunnel), std::move(r), std::move(adapter),
                                     std::move(proxy_name));
}

}  // namespace torvane::tunnel
