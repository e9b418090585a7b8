// The top-level Shadowsocks server of "ss-config": one text, a URL, re-created when the
// settings it gives differ from those of the running server.
#include <mutex>

#include "core/listener/listener.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/log/log.h"

namespace torvane::listener {

namespace {

struct SsConfigServer {
  std::mutex
      mu;  // the whole re-creation; starting a server opens sockets but never waits on a peer
  shadowsocks::ListenerPtr server;
  std::string text;  // the text the running server came from
};
SsConfigServer& SsServer() {
  static auto* r = new SsConfigServer();
  return *r;
}

}  // namespace

void ReCreateShadowSocks(const std::string& text, const constant::TunnelPtr& tunnel) {
  SsConfigServer& r = SsServer();
  std::lock_guard lk(r.mu);
  config::ShadowsocksServer wanted;
  if (auto parsed = shadowsocks::ParseSSURL(text); parsed.ok()) {
    auto& [addr, method, password] = *parsed;
    wanted.Enable = !text.empty();
    wanted.Listen = addr;
    wanted.Cipher = method;
    wanted.Password = password;
    wanted.Udp = true;
  }
  if (r.server) {
    if (r.server->Config() == wanted.String()) return;
    r.server->Close();
    r.server.reset();
    r.text.clear();
  }
  if (!wanted.Enable) return;
  auto l = shadowsocks::New(wanted, tunnel);
  if (!l.ok()) {
    log::Errorln("Start ShadowSocks server error: %s", l.error());
    return;
  }
  r.server = *l;
  r.text = text;
  for (const net::Addr& a : r.server->AddrList())
    log::Infoln("ShadowSocks proxy listening at: %s", a.String());
}

std::string ShadowSocksConfigText() {
  std::lock_guard lk(SsServer().mu);
  return SsServer().text;
}

}  // namespace torvane::listener
