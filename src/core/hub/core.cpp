#include "core/hub/core.h"

#include <atomic>

#include "core/rules/provider/rule_set.h"

namespace torvane::hub {

namespace {
std::atomic<Core*> g_current{nullptr};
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
  p.core = g_current.exchange(this);
}

Core::~Core() {
  Previous& p = *previous_;
  g_current.store(p.core);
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
