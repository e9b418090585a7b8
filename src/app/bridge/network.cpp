// The system DNS (SetSystemDNS), the TUN repair and the control API's restart as the desktop
// shell runs them.
#include <utility>

#include "app/bridge/app.h"
#include "app/bridge/applog.h"
#include "app/bridge/bind.h"
#include "app/utils/dns/dns.h"
#include "app/utils/repair/repair.h"
#include "core/common/runtime/runtime.h"
#include "core/hub/route/configs.h"
#include "host/glue.h"
#include "sslvpn/golantrel/lantrel.h"
#include "sslvpn/utils/vpnc/vpnc.h"

namespace torvane::app::bridge {

void App::SetDnsPaths(std::string resolv_conf, std::string state_dir) {
  std::lock_guard lock(dns_paths_mu_);
  dns::Paths p;
  if (!resolv_conf.empty()) p.resolv_conf = std::move(resolv_conf);
  p.state_dir = state_dir.empty() ? Env().BasePath + "/data/dns" : std::move(state_dir);
  p.tunnel_backup = p.state_dir + "/lantrel-resolv.conf.backup";
  // The SSL VPN's resolv.conf fallback uses the same file, its copy beside ours.
  sslvpn::vpnc::SetDnsFiles(p.resolv_conf, p.tunnel_backup);
  dns::SetPaths(std::move(p));
  dns_paths_set_ = true;
}

void App::EnsureDnsPaths() {
  {
    std::lock_guard lock(dns_paths_mu_);
    if (dns_paths_set_) return;
  }
  SetDnsPaths("", "");
}

FlagResult App::SetSystemDNS(bool enabled, const std::string& address) {
  EnsureDnsPaths();
  Error e =
      runtime::RunBlocking([&] { return enabled ? dns::SetDNS(address, 53) : dns::ResetDNS(); });
  if (e) return {e.Text() == host::kSuccess, e.Text()};
  return FlagResult::Ok(std::string(host::kSuccess));
}

void App::RepairTunComponents() {
  runtime::RunBlocking([] { repair::RepairTunComponents(); });
}

void App::InstallRestartRoute(hub::route::RestartExec exec) {
  std::lock_guard lock(shell_mu_);
  restart_route_installed_ = true;
  hub::route::SetRestartExec([this, exec = std::move(exec)](const std::string& path,
                                                            const std::vector<std::string>& argv) {
    // Nothing may point at the core that is about to go, and nothing of this process may run
    // after the new one has made its own settings.
    (void)LantrelDisconnectAnyConnect();
    ResetSystemNetwork();
    host::CallbacksPaused.store(1);
    RestartHooks hooks;
    {
      std::lock_guard l(shell_mu_);
      hooks = restart_;
    }
    if (hooks.release_instance) hooks.release_instance();
    Error e = exec ? exec(path, argv) : hub::route::ReplaceProgram(argv);
    if (e && hooks.retake_instance) hooks.retake_instance();
    return e;
  });
}

void App::RegisterNetworkMethods() {
  MethodTable& t = table_;
  BindMember(t, "SetSystemDNS", this, &App::SetSystemDNS);
  BindMember(t, "RepairTunComponents", this, &App::RepairTunComponents);
}

}  // namespace torvane::app::bridge
