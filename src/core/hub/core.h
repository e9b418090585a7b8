#pragma once
// The core: one object that owns the state a running proxy core keeps (the tunnel with its
// statistics manager, the listener set and its users, the held settings, the control API, the
// cache file and the profile switches, and the settings each layer keeps for it: resolvers and
// DNS enhancer, dial and keep-alive settings, geo-data backend, geo auto-update schedule, clock
// and time service, the control API's program settings, the executor's apply lock, the custom
// certificates, the download settings, the DNS server, the geodata mode, the unified-delay switch,
// the home folder record, the inbound listen settings and client lists, the provider connection
// closer and the downloads' plain TLS configuration). The host makes it (the headless program's
// main, the desktop shell's core host, a test) and the functions that name "the" tunnel, "the"
// cache file and so on (tunnel::Default(), cachefile::Cache(), the listener and control API
// functions, ...) act on the running core's pieces.
//
// A core made while another runs takes over until it ends, then the one before runs again;
// cores end in the reverse order they were made. A core that ends closes its control API, DNS
// server, listeners and connections and stops its timed tasks before it puts the pieces of the
// core before it back, so nothing of it acts on the other core; the host shuts the core down
// (executor::Shutdown) before it ends it, and the programs end the process with their core still
// running.
#include <memory>

#include "core/component/cachefile/cachefile.h"
#include "core/component/profile/profile.h"
#include "core/hub/executor/held.h"
#include "core/hub/route/server.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/set.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace torvane::hub {

class Core {
 public:
  // Makes the pieces and installs them as the running core's.
  Core();
  // Puts back the pieces of the core that ran before (the process's own when none did).
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  tunnel::statistic::Manager& Manager() const { return *manager_; }
  const tunnel::TunnelPtr& Tunnel() const { return tunnel_; }
  listener::ListenerSet& Listeners() const { return *listeners_; }
  // The users the HTTP, SOCKS and mixed listeners admit.
  const listener::authstore::AuthStorePtr& Users() const { return users_; }
  executor::held::Settings& Held() const { return *held_; }
  route::ControlApi& ControlApi() const { return *api_; }
  // Opened at its first use, in the home folder of that moment.
  component::cachefile::CacheFile& Cache() const { return cache_->Get(); }
  component::profile::Profile& Profile() const { return *profile_; }

  // The running core: the last one made that has not ended; none while the host made none.
  static Core* Current();

 private:
  // Members first made, last destroyed: the tunnel keeps its manager alive itself.
  std::shared_ptr<tunnel::statistic::Manager> manager_;
  tunnel::TunnelPtr tunnel_;
  std::shared_ptr<component::profile::Profile> profile_;
  std::shared_ptr<component::cachefile::CacheFileHolder> cache_;
  std::shared_ptr<executor::held::Settings> held_;
  listener::authstore::AuthStorePtr users_;
  std::shared_ptr<listener::ListenerSet> listeners_;
  std::shared_ptr<route::ControlApi> api_;

  // What was installed before this core, put back when it ends.
  struct Previous;
  std::unique_ptr<Previous> previous_;
};

}  // namespace torvane::hub
