#include "core/hub/executor/executor.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/provider/provider.h"
#include "core/common/auth/auth.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/profile/profile.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/enhancer.h"
#include "core/dns/resolver.h"
#include "core/dns/service.h"
#include "core/httpclient/http.h"
#include "core/hub/executor/dns_step.h"
#include "core/hub/executor/held.h"
#include "core/hub/route/configs.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/dnsserver/server.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inner/inner.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/ntp/ca/ca.h"
#include "core/ntp/ntp.h"
#include "core/rules/provider/rule_set.h"
#include "core/rules/updater/updater.h"
#include "core/sniffer/dispatcher.h"
#include "core/transport/quic/config.h"
#include "core/tunnel/dns_dialer.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

namespace torvane::hub::executor {

namespace {

// The custom roots are replaced whole: a certificate that cannot be added is reported and the
// next one follows.
void UpdateCustomCertificates(const std::shared_ptr<config::TLS>& tls) {
  ca::ResetCertificate();
  if (!tls) return;
  for (const std::string& cert : tls->CustomTrustCert)
    if (Error e = ca::AddCertificate(cert)) log::Warnln("%s\nadd error: %s", cert, e);
}

void UpdateExperimental(const std::shared_ptr<config::Experimental>& e) {
  if (!e) return;
  if (e->QUICDisableGSO) held::DisableQUICGSO();
  if (e->QUICDisableECN) held::DisableQUICECN();
  // The QUIC stack's endpoints read them when they open.
  transport::quic::SetProcessSwitches(e->QUICDisableGSO, e->QUICDisableECN);
  resolver::SetIP4PEnabled(e->IP4PEnable);
}

void UpdateUsers(const std::vector<auth::AuthUser>& users) {
  listener::authstore::Default()->SetAuthenticator(auth::NewAuthenticator(users));
  if (!users.empty()) log::Infoln("Authentication of local server updated");
}

// A new dispatcher for every apply (its failure list starts empty). One that could not be built
// whole is installed all the same: it is empty and disabled, so nothing is sniffed.
void UpdateSniffer(const config::SnifferSettings& settings, const tunnel::TunnelPtr& tunnel) {
  auto [dispatcher, err] = sniffer::NewDispatcher(settings);
  if (err) log::Warnln("initial sniffer failed, err:%v", err);
  tunnel->UpdateSniffer(std::move(dispatcher));
  log::Infoln(tunnel->IsSniffing() ? "Sniffer is loaded and working" : "Sniffer is closed");
}

// The hosts table as the resolver's lookups see it: address entries, aliases followed (the
// parser refused alias cycles; the hop limit only guards against a table built elsewhere).
void UpdateHosts(const std::shared_ptr<config::HostsTree>& hosts) {
  if (!hosts || hosts->IsEmpty()) {
    resolver::SetHostsLookup(nullptr);
    return;
  }
  resolver::SetHostsLookup([hosts](std::string_view host) -> std::optional<resolver::IPList> {
    // Aliases point into the table, which the lambda holds: a miss copies nothing.
    std::string_view name = host;
    for (int hop = 0; hop < 16; ++hop) {
      const auto* node = hosts->Search(name);
      if (node == nullptr) return std::nullopt;
      const config::HostValue& v = node->Data();
      if (!v.IsDomain) return v.IPs;
      name = v.Domain;
    }
    return std::nullopt;
  });
}

void UpdateNTP(const std::shared_ptr<config::NTP>& ntp, const proxydialer::TunnelLinkPtr& link) {
  if (!ntp || !ntp->Enable) {
    ntp::ReCreateNTPService("", 0, "", nullptr, false);
    return;
  }
  ntp::ReCreateNTPService(held::NTPAddress(ntp->Server, ntp->Port), ntp->Interval, ntp->DialerProxy,
                          link, ntp->WriteToSystem);
}

// What the tunnel asks of the DNS layer: the enhancer's fake-IP and address-to-host answers, and
// the hosts table.
class DnsViewImpl final : public tunnel::DnsView {
 public:
  DnsViewImpl(dns::EnhancerPtr e, std::shared_ptr<config::HostsTree> hosts)
      : e_(std::move(e)), hosts_(std::move(hosts)) {}
  bool HasEnhancer() const override { return e_ != nullptr; }
  bool MappingEnabled() const override { return e_ && e_->MappingEnabled(); }
  std::optional<std::string> FindHostByIP(const net::IP& ip) const override {
    if (!e_) return std::nullopt;
    return e_->FindHostByIP(ip);
  }
  bool IsFakeIP(const net::IP& ip) const override { return e_ && e_->IsFakeIP(ip); }
  std::optional<tunnel::HostsEntry> SearchHosts(std::string_view host) const override {
    if (!hosts_ || hosts_->IsEmpty()) return std::nullopt;
    std::string name(host);
    std::optional<tunnel::HostsEntry> found;
    for (int hop = 0; hop < 16; ++hop) {
      const auto* node = hosts_->Search(name);
      if (node == nullptr) return found;
      const config::HostValue& v = node->Data();
      if (!v.IsDomain) return tunnel::HostsEntry{v.IPs, {}};
      found = tunnel::HostsEntry{{}, v.Domain};
      name = v.Domain;
    }
    return found;
  }

 private:
  dns::EnhancerPtr e_;
  std::shared_ptr<config::HostsTree> hosts_;
};

// The fake-IP pools of an apply. With "store-fake-ip" they keep their mappings in the cache file;
// the installed pools save their position first, so that the new ones find it (a reload must not
// empty the file's mappings).
void BuildFakePools(const config::Config& cfg, fakeip::PoolPtr& pool4, fakeip::PoolPtr& pool6) {
  const bool store = cfg.Profile && cfg.Profile->StoreFakeIP;
  component::cachefile::CacheFile* file = store ? &component::cachefile::Cache() : nullptr;
  if (store)
    if (dns::EnhancerPtr old = dns::CurrentEnhancer()) old->StoreFakePoolState();
  auto make = [&](const net::Prefix& range) -> fakeip::PoolPtr {
    if (!range.IsValid()) return nullptr;
    auto p = fakeip::Pool::New(range, fakeip::kDefaultCapacity, file);
    if (!p.ok()) {
      log::Errorln("[DNS] fake-ip range %s: %v", range.String(), p.error());
      return nullptr;
    }
    return *p;
  };
  pool4 = make(cfg.FakeIP.Range);
  pool6 = make(cfg.FakeIP.Range6);
}

// The DNS step: with the section on, the core's resolvers answer every lookup of the dial path
// (the main one for destinations, the proxy-server and direct ones where configured), the
// enhancer serves the enhanced mode and the DNS server answers on "listen"; with it off, or when
// the section cannot be used, the system resolver answers and the server is stopped.
void UpdateDNS(const config::Config& cfg, bool generalIPv6) {
  const config::RawDNS& dns = cfg.DNS;
  auto clear = [] {
    resolver::SetDefaultResolver(nullptr);
    resolver::SetProxyServerHostResolver(nullptr);
    resolver::SetDirectHostResolver(nullptr);
    dns::SetResolvers({});
    dns::SetService(nullptr);
    dns::SetEnhancer(nullptr);
    tunnel::Default()->SetDnsView(nullptr);
    listener::dnsserver::ReCreateServer("", nullptr);
  };
  if (!dns.Enable) {
    clear();
    return;
  }
  auto c = ResolverConfig(dns, cfg.RuleProviders);
  if (!c.ok()) {
    log::Errorln("[DNS] %v; names are resolved by the system", c.error());
    clear();
    return;
  }
  // Upstreams named with a proxy, a group or "RULES" are dialled through the tunnel.
  dns::SetDialerFactory(
      [](resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter, const std::string& name) {
        return tunnel::NewDNSDialer(tunnel::Default(), std::move(r), std::move(adapter), name);
      });
  auto rs = dns::NewResolver(*c);
  const bool ipv6 = generalIPv6 && dns.IPv6;
  fakeip::PoolPtr pool4, pool6;
  if (dns.EnhancedMode.value == constant::DNSMode::DNSFakeIP) BuildFakePools(cfg, pool4, pool6);
  auto enhancer = std::make_shared<const dns::Enhancer>(
      ipv6, dns.EnhancedMode, pool4, pool6, cfg.FakeIP.Skipper, dns.FakeIPTTL, dns.UseHosts);
  if (dns::EnhancerPtr old = dns::CurrentEnhancer()) enhancer->PatchFrom(*old);
  resolver::SetDefaultResolver(rs.Main);
  resolver::SetProxyServerHostResolver(rs.ProxyServer && rs.ProxyServer->Invalid() ? rs.ProxyServer
                                                                                   : rs.Main);
  resolver::SetDirectHostResolver(rs.Direct && rs.Direct->Invalid() ? rs.Direct : rs.Main);
  dns::SetResolvers(rs);
  resolver::SetUseSystemHosts(dns.UseSystemHosts);
  dns::HostsFunc hosts;
  dns::AliasFunc aliases;
  if (dns.UseHosts) {
    hosts = [](std::string_view host) { return resolver::SearchHosts(host); };
    if (cfg.Hosts && !cfg.Hosts->IsEmpty())
      aliases = [tree = cfg.Hosts](std::string_view host) -> std::optional<std::string> {
        const auto* node = tree->Search(host);
        if (node == nullptr || !node->Data().IsDomain) return std::nullopt;
        return node->Data().Domain;
      };
  }
  auto service = dns::NewService(rs, ipv6, std::move(hosts), enhancer, std::move(aliases));
  dns::SetEnhancer(enhancer);
  dns::SetService(service);
  tunnel::Default()->SetDnsView(std::make_shared<DnsViewImpl>(
      enhancer->Mode() == constant::DNSMode::DNSNormal ? nullptr : enhancer, cfg.Hosts));
  listener::dnsserver::ReCreateServer(dns.Listen, service);
}

void UpdateListeners(const config::Config& cfg, const config::General& g, bool force,
                     const constant::TunnelPtr& tunnel) {
  std::map<std::string, constant::InboundListenerPtr> named(cfg.Listeners.begin(),
                                                            cfg.Listeners.end());
  listener::PatchInboundListeners(named, tunnel, true);
  if (!force) return;
  listener::SetAllowLan(g.AllowLan);
  adapter::inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  adapter::inbound::SetAllowedIPs(g.LanAllowedIPs);
  adapter::inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
  listener::SetBindAddress(g.BindAddress);
  listener::ReCreateHTTP(static_cast<int>(g.Port), tunnel);
  listener::ReCreateSocks(static_cast<int>(g.SocksPort), tunnel);
  listener::ReCreateRedir(static_cast<int>(g.RedirPort), tunnel);
  listener::ReCreateTProxy(static_cast<int>(g.TProxyPort), tunnel);
  listener::ReCreateMixed(static_cast<int>(g.MixedPort), tunnel);
  listener::ReCreateShadowSocks(g.ShadowSocksConfig, tunnel);
  listener::ReCreateVmess(g.VmessConfig, tunnel);
  held::ReCreateTuic(g.Tuic, tunnel);
}

// Closes every tracked connection and packet flow of manager that passed through a proxy of
// the named provider; what a provider that replaces one of an earlier configuration runs once
// loaded.
void CloseProviderConnections(tunnel::statistic::Manager& manager, const std::string& provider) {
  std::vector<tunnel::statistic::TrackerPtr> doomed;
  manager.Range([&](const tunnel::statistic::TrackerPtr& t) {
    auto info = t ? t->Info() : nullptr;
    if (!info) return true;
    for (const auto& name : info->ProviderChain) {
      if (name == provider) {
        doomed.push_back(t);
        break;
      }
    }
    return true;
  });
  for (const auto& t : doomed) t->CloseTracker();
}

// One task per provider, all at once; returns when every one has finished.
template <typename Map>
void LoadProviders(const Map& providers, std::string_view kind) {
  WaitGroup wg;
  for (const auto& [name, provider] : providers) {
    if (!provider) continue;
    wg.Add();
    StartTask("provider-initial", [&wg, name = name, provider = provider, kind] {
      // Counted down on every way out, so that a provider that throws cannot hang the apply.
      struct Finish {
        WaitGroup& wg;
        ~Finish() { wg.Done(); }
      } finish{wg};
      if (provider->VehicleType() == constant::provider::VehicleType::Compatible) {
        log::Infoln("Start initial compatible provider %s", name);
      } else {
        log::Infoln("Start initial provider %s", name);
      }
      if (Error e = provider->Initial())
        log::Errorln("initial %s provider %s error: %v", kind, name, e);
    });
  }
  wg.Wait();
}

// Saved selections back into the selectable groups, forced without checking the member.
void PatchSelectGroup(const config::ProxyTable& proxies) {
  auto saved = component::cachefile::Cache().SelectedMap();  // opened here on first use
  if (!saved) return;
  for (const auto& [name, proxy] : proxies) {
    auto selected = saved->find(name);
    if (selected == saved->end() || !proxy) continue;
    if (auto group =
            std::dynamic_pointer_cast<adapter::outboundgroup::SelectAble>(proxy->Adapter()))
      group->ForceSet(selected->second);
  }
}

void UpdateProfile(const std::shared_ptr<config::Profile>& profile,
                   const config::ProxyTable& proxies) {
  const bool store = profile && profile->StoreSelected;
  component::profile::StoreSelected().store(store);
  if (store) PatchSelectGroup(proxies);
}

}  // namespace

std::shared_ptr<ApplyLock> NewApplyLock() { return std::make_shared<ApplyLock>(); }

utils::CurrentSlot<ApplyLock>& ApplyLockSlot() {
  // Never destroyed: an apply may still run on a task while the process ends.
  static auto* slot = new utils::CurrentSlot<ApplyLock>(NewApplyLock);
  return *slot;
}

void ApplyConfig(const config::Config& cfg, bool force) {
  const std::shared_ptr<ApplyLock> held = ApplyLockSlot().Get();
  std::lock_guard lock(held->mu);
  const tunnel::TunnelPtr& tunnel = tunnel::Default();
  const constant::TunnelPtr sink = tunnel;
  const config::General general = cfg.General ? *cfg.General : config::General{};

  log::SetLevel(general.LogLevel);
  tunnel->OnSuspend();
  UpdateCustomCertificates(cfg.TLS);
  UpdateExperimental(cfg.Experimental);
  UpdateUsers(cfg.Users);
  // The configuration's proxies dial "dialer-proxy" through this tunnel from now on, and its
  // rule sets find their providers in it.
  if (cfg.TunnelLink) cfg.TunnelLink->Link(sink);
  rules::provider::SetTunnel(tunnel);
  tunnel->UpdateProxies(tunnel::ProxyMap(cfg.Proxies.begin(), cfg.Proxies.end()),
                        tunnel::ProxyProviderMap(cfg.Providers.begin(), cfg.Providers.end()));
  tunnel->UpdateRules(cfg.SuperRules, cfg.Rules, cfg.SubRules,
                      tunnel::RuleProviderMap(cfg.RuleProviders.begin(), cfg.RuleProviders.end()));
  UpdateSniffer(cfg.Sniffer, tunnel);
  UpdateHosts(cfg.Hosts);
  UpdateGeneral(general, true);
  UpdateNTP(cfg.NTP, cfg.TunnelLink);
  UpdateDNS(cfg, general.IPv6);
  UpdateListeners(cfg, general, force, sink);
  listener::ReCreateTun(general.Tun, sink);
  listener::PatchTunnel(cfg.Tunnels, sink);

  tunnel->OnInnerLoading();
  listener::inner::New(sink);
  component::http::Install();
  route::SetGeoUpdater(updater::UpdateGeoDatabases);
  // The closer closes this core's connections, whichever core runs when a provider calls it.
  adapter::provider::SetConnectionCloser(
      [manager = tunnel::statistic::DefaultManagerSlot().Get()](const std::string& provider) {
        CloseProviderConnections(*manager, provider);
      });
  LoadProviders(cfg.Providers, "proxy");
  UpdateProfile(cfg.Profile, cfg.Proxies);
  LoadProviders(cfg.RuleProviders, "rule");
  ::malloc_trim(0);  // hand the memory of the replaced tables back to the system
  tunnel->OnRunning();

  updater::SetGeoAutoUpdate(general.GeoAutoUpdate);
  updater::SetGeoUpdateInterval(general.GeoUpdateInterval);
  updater::ApplyAutoUpdate();  // starts, re-times or stops the timed geo updates
  resolver::ResetConnection();
}

Result<config::Config> ParseWithPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OpError("stat", "", path, ErrnoError(errno));
  if (S_ISDIR(st.st_mode)) return OpError("read", "", path, ErrnoError(EISDIR));
  // Only a regular file is read: a FIFO or a device would hold the caller (and the configuration
  // lock of a reload) until something wrote to it, or never end. The open does not wait, and the
  // kind is checked again on what was opened.
  const Error not_regular = Error::New("not a regular file");
  if (!S_ISREG(st.st_mode)) return OpError("read", "", path, not_regular);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpError("open", "", path, ErrnoError(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return OpError("read", "", path, ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) return OpError("read", "", path, not_regular);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OpError("read", "", path, ErrnoError(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.empty()) return Errorf("configuration file %s is empty", path);
  return config::Parse(text);
}

void Shutdown() {
  const std::shared_ptr<ApplyLock> held = ApplyLockSlot().Get();
  std::lock_guard lock(held->mu);
  const auto& tunnel = tunnel::Default();
  tunnel->OnSuspend();
  constant::TunnelPtr t = tunnel;
  listener::ReCreateHTTP(0, t);
  listener::ReCreateSocks(0, t);
  listener::ReCreateMixed(0, t);
  listener::ReCreateRedir(0, t);
  listener::ReCreateTProxy(0, t);
  listener::PatchInboundListeners({}, t, true);
  listener::PatchTunnel({}, t);
  listener::dnsserver::ReCreateServer("", nullptr);
  listener::Cleanup();
  updater::StopAutoUpdate();
  tunnel::statistic::DefaultManager().CloseAll();
  // Saved before the cache file closes with the process, so that a restart hands out the same
  // addresses again.
  if (dns::EnhancerPtr e = dns::CurrentEnhancer()) e->StoreFakePoolState();
  log::Warnln("Vostrel shutting down");
}

}  // namespace torvane::hub::executor
