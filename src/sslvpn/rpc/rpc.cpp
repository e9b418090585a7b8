#include "sslvpn/rpc/rpc.h"

#include "sslvpn/utils/vpnc/vpnc.h"

namespace torvane::sslvpn::rpc {

Error Connect(vpn::Client& c) {
  auto& p = c.gateway.profile;
  p.HostWithPort = auth::HostWithPort(p.Host);
  if (c.configure_system) {
    vpnc::RestoreDns();  // a resolv.conf left rewritten by a run that did not end cleanly
    if (!p.Initialized) {
      if (Error e = vpnc::GetLocalInterface(c.local)) return e;
    }
  }
  if (Error e = auth::InitAuth(c.gateway, c.local)) return e;
  if (Error e = auth::CompleteAuth(c.gateway, c.sess)) return e;
  return vpn::SetupTunnel(c);
}

void DisConnect(vpn::Client& c) {
  c.sess.ActiveClose = true;
  // The last tunnel, also when it already ended by itself: its own reset may be under way (then
  // this waits for it, so nothing is cut short when the process exits next) or may have been
  // skipped because this disconnect had begun.
  if (auto cs = c.sess.LastConnSession()) {
    if (c.configure_system) cs->ResetOnce.Do([&] { vpnc::ResetRoutes(*cs); });
    cs->Close();
  }
  c.gateway.CloseConn();
  if (auto t = c.Tun()) {
    t->Close();
    c.SetTun(nullptr);
  }
}

}  // namespace torvane::sslvpn::rpc
