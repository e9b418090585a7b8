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
  if (auto cs = c.sess.CurrentConnSession()) {
    if (c.configure_system) vpnc::ResetRoutes(*cs);
    cs->Close();
  }
  c.gateway.CloseConn();
  if (auto t = c.Tun()) {
    t->Close();
    c.SetTun(nullptr);
  }
}

}  // namespace torvane::sslvpn::rpc
