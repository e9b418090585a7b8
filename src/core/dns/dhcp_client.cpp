// The "dhcp" upstream: the DNS servers that the DHCP server of one interface offers, learned by
// a DISCOVER on it (dns/dhcp) and asked over plain UDP out of that interface, all at once.
// The interface is looked at every 20 seconds, and at once after the system reported a change
// of its links, addresses or routes (a netlink watch shared by every such upstream); a changed
// IPv4 address or an hour since the last discovery starts a new one, while exchanges keep using
// the servers they have until it has finished. An interface that is missing or has no IPv4
// address fails the exchanges only while that lasts.
#include <atomic>
#include <memory>
#include <mutex>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/component/iface/iface.h"
#include "core/dns/dhcp/dhcp.h"
#include "core/dns/resolver.h"
#include "core/dns/system_client.h"
#include "platform/api/netif.h"

namespace torvane::dns {
namespace {

constexpr auto kIfaceInterval = std::chrono::seconds(20);
constexpr auto kServersLifetime = std::chrono::hours(1);
constexpr auto kDiscoveryLimit = std::chrono::seconds(60);

// Counts the system's routing events (links, addresses, routes), from the first DHCP upstream
// on; each one makes the next exchange look at its interface again.
std::atomic<uint64_t> g_net_events{0};

void WatchNetworkEvents() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto watch = platform::WatchRoutes();
    if (!watch.ok()) return;  // the 20-second look still applies
    std::shared_ptr<platform::RouteWatch> w(std::move(*watch));
    StartTask("dhcp interface watch", [w] {
      while (!w->Next()) g_net_events.fetch_add(1);
    });
  });
}

class DHCPClient final : public Client, public std::enable_shared_from_this<DHCPClient> {
 public:
  explicit DHCPClient(std::string iface) : iface_(std::move(iface)) {
    WatchNetworkEvents();
    seen_events_ = g_net_events.load();
  }

  std::string Address() const override {
    std::lock_guard lk(mu_);
    std::string list;
    if (clients_)
      for (const auto& c : *clients_) list += (list.empty() ? "" : ",") + c->Address();
    return list;
  }

  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    auto clients = Resolve(ctx);
    if (!clients.ok()) return clients.error();
    return BatchExchange(ctx, *clients, query);
  }

  void ResetConnection() override {
    std::vector<ClientPtr> clients;
    {
      std::lock_guard lk(mu_);
      if (clients_) clients = *clients_;
    }
    for (auto& c : clients) c->ResetConnection();
  }

 private:
  Result<std::vector<ClientPtr>> Resolve(const ContextPtr& ctx) {
    {
      std::lock_guard lk(mu_);
      bool refresh = false;
      if (Error e = Invalidate(refresh)) return e;
      if (refresh) {
        done_ = std::make_shared<Signal>();
        StartTask("dhcp dns refresh", [self = shared_from_this()] { self->Refresh(); });
      }
    }
    for (;;) {
      std::shared_ptr<Signal> done;
      {
        std::lock_guard lk(mu_);
        if (clients_ || err_) {
          if (err_) return err_;
          return *clients_;
        }
        done = done_;
      }
      if (!done) return Error::New("dhcp: no discovery running");  // not reached
      Select().Done(done).Done(ctx->Done()).Run();
      if (!done->Fired()) return ctx->Err();
    }
  }

  // Whether the interface needs a new discovery; an error while it is missing or has no IPv4
  // address. Called under mu_.
  Error Invalidate(bool& refresh) {
    const TimePoint now = Now();
    const uint64_t events = g_net_events.load();
    if (now < iface_invalidate_ && events == seen_events_) return iface_err_;
    if (events != seen_events_) {
      seen_events_ = events;
      iface::FlushCache();  // the cached view may predate the change
    }
    iface_invalidate_ = now + kIfaceInterval;
    auto ifc = iface::ResolveInterface(iface_);
    if (!ifc.ok()) return iface_err_ = ifc.error();
    auto addr = ifc->PickIPv4Addr(net::IP());
    if (!addr.ok()) return iface_err_ = addr.error();
    iface_err_ = {};
    if (now < dns_invalidate_ && *addr == iface_addr_) return {};
    dns_invalidate_ = now + kServersLifetime;
    iface_addr_ = *addr;
    refresh = !done_;
    return {};
  }

  void Refresh() {
    auto [ctx, cancel] = WithTimeout(Background(), kDiscoveryLimit);
    auto servers = dhcp::ResolveDNSFromDHCP(ctx, iface_);
    cancel();
    std::optional<std::vector<ClientPtr>> clients;
    Error err;
    if (servers.ok()) {
      std::vector<NameServer> records;
      for (const auto& ip : *servers) {
        NameServer ns;
        ns.Net = "udp";
        ns.Addr = net::AddrPort(ip, 53).String();
        ns.ProxyName = iface_;  // no proxy of that name: the dialer binds to the interface
        records.push_back(std::move(ns));
      }
      clients = Transform(records, nullptr);
    } else {
      err = servers.error();
    }
    std::shared_ptr<Signal> done;
    {
      std::lock_guard lk(mu_);
      done.swap(done_);
      clients_ = std::move(clients);
      err_ = err;
    }
    if (done) done->Fire();
  }

  const std::string iface_;
  mutable std::mutex mu_;  // everything below
  TimePoint iface_invalidate_{};
  uint64_t seen_events_ = 0;
  Error iface_err_;  // of the last look at the interface
  TimePoint dns_invalidate_{};
  net::Prefix iface_addr_;
  std::shared_ptr<Signal> done_;
  std::optional<std::vector<ClientPtr>> clients_;
  Error err_;
};

}  // namespace

ClientPtr NewDHCPClient(std::string_view iface) {
  return std::make_shared<DHCPClient>(std::string(iface));
}

}  // namespace torvane::dns
