// The top-level VMess server of "vmess-config": one text, a URL with the one user's name and
// UUID, re-created when the settings it gives differ from those of the running server.
#include <mutex>

#include "core/listener/listener.h"
#include "core/listener/vmess/vmess.h"
#include "core/log/log.h"

namespace torvane::listener {

namespace {

struct VmessConfigServer {
  std::mutex
      mu;  // the whole re-creation; starting a server opens sockets but never waits on a peer
  vmess::ListenerPtr server;
  std::string text;  // the text the running server came from
};
VmessConfigServer& VmServer() {
  static auto* r = new VmessConfigServer();
  return *r;
}

}  // namespace

void ReCreateVmess(const std::string& text, const constant::TunnelPtr& tunnel) {
  VmessConfigServer& r = VmServer();
  std::lock_guard lk(r.mu);
  config::VmessServer wanted;
  if (auto parsed = vmess::ParseVmessURL(text); parsed.ok()) {
    auto& [addr, name, uuid] = *parsed;
    wanted.Enable = !text.empty();
    wanted.Listen = addr;
    wanted.Users.push_back({name, uuid, 1});
  }
  if (r.server) {
    if (r.server->Config() == wanted.String()) return;
    r.server->Close();
    r.server.reset();
    r.text.clear();
  }
  if (!wanted.Enable) return;
  auto l = vmess::New(wanted, tunnel);
  if (!l.ok()) {
    log::Errorln("Start Vmess server error: %s", l.error());
    return;
  }
  r.server = *l;
  r.text = text;
  for (const net::Addr& a : r.server->AddrList())
    log::Infoln("Vmess proxy listening at: %s", a.String());
}

std::string VmessConfigText() {
  std::lock_guard lk(VmServer().mu);
  return VmServer().text;
}

}  // namespace torvane::listener
