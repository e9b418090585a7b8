#include "core/hub/core.h"

#include <atomic>
#include <functional>
#include <vector>

#include "core/adapter/provider/provider.h"
#include "core/adapter/proxy.h"
#include "core/component/dialer/dialer.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/resolver/resolver.h"
#include "core/component/resource/vehicle.h"
#include "core/config/raw_config.h"
#include "core/constant/path.h"
#include "core/dns/state.h"
#include "core/httpclient/http.h"
#include "core/hub/executor/executor.h"
#include "core/hub/route/program.h"
#include "core/listener/dnsserver/server.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/set.h"
#include "core/ntp/ca/ca.h"
#include "core/ntp/ntp.h"
#include "core/rules/geodata/geodata.h"
#include "core/rules/provider/rule_set.h"
#include "core/rules/updater/updater.h"

namespace torvane::hub {

namespace {
std::atomic<Core*> g_current{nullptr};

// Installs a new instance in slot; the returned function puts back what was there before.
template <class T>
std::function<void()> InstallNew(utils::CurrentSlot<T>& slot, std::shared_ptr<T> fresh) {
  std::shared_ptr<T> before = slot.Exchange(std::move(fresh));
  return [&slot, before = std::move(before)]() mutable { slot.Exchange(std::move(before)); };
}
}  // namespace

struct Core::Previous {
  Core* core = nullptr;
  std::shared_ptr<tunnel::statistic::Manager> manager;
  tunnel::TunnelPtr tunnel;
  std::shared_ptr<component::profile::Profile> profile;
  std::shared_ptr<component::cachefile::CacheFileHolder> cache;
  std::shared_ptr<executor::held::Settings> held;
  listener::authstore::AuthStorePtr users;
  std::shared_ptr<listener::ListenerSet> listeners;
  std::shared_ptr<route::ControlApi> api;
  std::shared_ptr<constant::provider::Tunnel> ruleSetTunnel;
  // Put back in the reverse order: the pieces that have no accessor on Core.
  std::vector<std::function<void()>> restore;
};

Core::Core()
    : manager_(std::make_shared<tunnel::statistic::Manager>()),
      tunnel_(std::make_shared<tunnel::Tunnel>(manager_)),
      profile_(std::make_shared<component::profile::Profile>()),
      cache_(std::make_shared<component::cachefile::CacheFileHolder>()),
      held_(executor::held::NewSettings()),
      users_(listener::authstore::NewAuthStore(nullptr)),
      listeners_(listener::NewListenerSet()),
      api_(route::NewControlApi()),
      previous_(std::make_unique<Previous>()) {
  // The first TLS handshakes (DNS over TLS, providers) need the system's roots: read ahead.
  ca::PrepareSystemRoots();
  Previous& p = *previous_;
  p.manager = tunnel::statistic::DefaultManagerSlot().Exchange(manager_);
  p.tunnel = tunnel::DefaultSlot().Exchange(tunnel_);
  p.profile = component::profile::ProfileSlot().Exchange(profile_);
  p.cache = component::cachefile::CacheSlot().Exchange(cache_);
  p.held = executor::held::SettingsSlot().Exchange(held_);
  p.users = listener::authstore::DefaultSlot().Exchange(users_);
  p.listeners = listener::ListenerSetSlot().Exchange(listeners_);
  p.api = route::ControlApiSlot().Exchange(api_);
  // RULE-SET rules match the providers of the running core's tunnel.
  p.ruleSetTunnel = rules::provider::GetTunnel();
  rules::provider::SetTunnel(tunnel_);
  p.restore.push_back(InstallNew(resolver::StateSlot(), resolver::NewState()));
  p.restore.push_back(InstallNew(dns::StateSlot(), dns::NewState()));
  p.restore.push_back(InstallNew(dialer::SettingsSlot(), dialer::NewSettings()));
  p.restore.push_back(InstallNew(keepalive::SettingsSlot(), keepalive::NewSettings()));
  p.restore.push_back(InstallNew(geodata::BackendSlot(), geodata::NewBackendState()));
  p.restore.push_back(InstallNew(updater::ScheduleSlot(), updater::NewSchedule()));
  p.restore.push_back(InstallNew(ntp::ClockSlot(), ntp::NewClock()));
  p.restore.push_back(InstallNew(route::ProgramSlot(), route::NewProgramSettings()));
  p.restore.push_back(InstallNew(executor::ApplyLockSlot(), executor::NewApplyLock()));
  p.restore.push_back(InstallNew(ca::RootsSlot(), ca::NewCustomRoots()));
  p.restore.push_back(
      InstallNew(component::resource::DownloadsSlot(), component::resource::NewDownloads()));
  p.restore.push_back(
      InstallNew(component::http::UserAgentSlot(), component::http::NewUserAgent()));
  p.restore.push_back(InstallNew(config::GeodataModeSlot(), config::NewGeodataModeSwitch()));
  p.restore.push_back(InstallNew(adapter::UnifiedDelaySlot(), adapter::NewUnifiedDelaySwitch()));
  p.restore.push_back(
      InstallNew(listener::dnsserver::ServerSlot(), listener::dnsserver::NewServerState()));
  p.restore.push_back(InstallNew(constant::PathSlot(), constant::NewPathRecord()));
  p.restore.push_back(
      InstallNew(adapter::inbound::ListenSettingsSlot(), adapter::inbound::NewListenSettings()));
  p.restore.push_back(
      InstallNew(adapter::inbound::ClientListsSlot(), adapter::inbound::NewClientLists()));
  p.restore.push_back(
      InstallNew(adapter::provider::CloserSlot(), adapter::provider::NewCloserHolder()));
  p.restore.push_back(InstallNew(component::http::PlainTLSSlot(), component::http::NewPlainTLS()));
  p.core = g_current.exchange(this);
}

Core::~Core() {
  // What serves outside callers, and the timed tasks, end while the accessors still name this
  // core's pieces: a listener, a request or a timer that runs while it closes acts on its own
  // core, never on the one that runs again after it.
  route::CloseControlApi(*api_);
  listener::dnsserver::ReCreateServer("", nullptr);
  listener::CloseListenerSet(*listeners_);
  manager_->CloseAll();
  updater::StopAutoUpdate();
  ntp::ReCreateNTPService("", 0, "", nullptr, false);

  Previous& p = *previous_;
  g_current.store(p.core);
  for (auto it = p.restore.rbegin(); it != p.restore.rend(); ++it) (*it)();
  rules::provider::SetTunnel(std::move(p.ruleSetTunnel));
  route::ControlApiSlot().Exchange(std::move(p.api));
  listener::ListenerSetSlot().Exchange(std::move(p.listeners));
  listener::authstore::DefaultSlot().Exchange(std::move(p.users));
  executor::held::SettingsSlot().Exchange(std::move(p.held));
  component::cachefile::CacheSlot().Exchange(std::move(p.cache));
  component::profile::ProfileSlot().Exchange(std::move(p.profile));
  tunnel::DefaultSlot().Exchange(std::move(p.tunnel));
  tunnel::statistic::DefaultManagerSlot().Exchange(std::move(p.manager));
}

Core* Core::Current() { return g_current.load(); }

}  // namespace torvane::hub
