#include "core/hub/executor/executor.h"

#include <mutex>

#include "core/adapter/inbound/ipfilter.h"
#include "core/adapter/inbound/listen.h"
#include "core/component/auth/auth.h"
#include "core/listener/auth/auth.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace torvane::hub::executor {

namespace {

std::mutex& ApplyMutex() {
  static std::mutex mu;
  return mu;
}

void UpdateUsers(const std::vector<auth::AuthUser>& users) {
  listener::auth::Default()->SetAuthenticator(auth::NewAuthenticator(users));
  if (!users.empty()) log::Infoln("Authentication of local server updated");
}

void UpdateGeneral(const config::General& general) {
  const auto& tunnel = tunnel::Default();
  tunnel->SetMode(general.Mode);
  tunnel->SetFindProcessMode(general.FindProcessMode);
  adapter::inbound::SetTfo(general.InboundTfo);
  adapter::inbound::SetMPTCP(general.InboundMPTCP);
  adapter::inbound::SetSkipAuthPrefixes(general.SkipAuthPrefixes);
  adapter::inbound::SetAllowedIPs(general.LanAllowedIPs);
  adapter::inbound::SetDisAllowedIPs(general.LanDisAllowedIPs);
  listener::SetAllowLan(general.AllowLan);
  listener::SetBindAddress(general.BindAddress);
}

void UpdateListeners(const config::Config& cfg) {
  const config::General& g = *cfg.General;
  constant::TunnelPtr tunnel = tunnel::Default();
  listener::ReCreateHTTP(static_cast<int>(g.Port), tunnel);
  listener::ReCreateSocks(static_cast<int>(g.SocksPort), tunnel);
  listener::ReCreateMixed(static_cast<int>(g.MixedPort), tunnel);
  listener::ReCreateRedir(static_cast<int>(g.RedirPort), tunnel);
  listener::ReCreateTProxy(static_cast<int>(g.TProxyPort), tunnel);
  std::map<std::string, constant::InboundListenerPtr> named(cfg.Listeners.begin(), cfg.Listeners.end());
  listener::PatchInboundListeners(named, tunnel, true);
}

}  // namespace

void ApplyConfig(const config::Config& cfg, bool force) {
  std::lock_guard lock(ApplyMutex());
  const auto& tunnel = tunnel::Default();
  if (cfg.General) log::SetLevel(cfg.General->LogLevel);
  tunnel->OnSuspend();
  UpdateUsers(cfg.Users);
  tunnel->UpdateProxies(tunnel::ProxyMap(cfg.Proxies.begin(), cfg.Proxies.end()),
                        tunnel::ProxyProviderMap(cfg.Providers.begin(), cfg.Providers.end()));
  tunnel->UpdateRules(cfg.SuperRules, cfg.Rules, cfg.SubRules,
                      tunnel::RuleProviderMap(cfg.RuleProviders.begin(), cfg.RuleProviders.end()));
  if (cfg.General) {
    UpdateGeneral(*cfg.General);
    if (force) UpdateListeners(cfg);
  }
  listener::PatchTunnel(cfg.Tunnels, tunnel);
  tunnel->OnInnerLoading();
  tunnel->OnRunning();
}

void Shutdown() {
  std::lock_guard lock(ApplyMutex());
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
  listener::Cleanup();
  tunnel::statistic::DefaultManager().CloseAll();
}

}  // namespace torvane::hub::executor
