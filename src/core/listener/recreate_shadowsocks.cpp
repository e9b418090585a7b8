// The top-level Shadowsocks server of "ss-config": one text, a URL, re-created when the
// settings it gives differ from those of the running server.
#include "core/listener/listener.h"
#include "core/listener/set_state.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/listener/top_level_server.h"

namespace torvane::listener {

namespace {

TopLevelServer<shadowsocks::Listener>& SsServer() { return CurrentSet().shadowsocks; }

}  // namespace

void ReCreateShadowSocks(const std::string& text, const constant::TunnelPtr& tunnel) {
  config::ShadowsocksServer wanted;
  if (auto parsed = shadowsocks::ParseSSURL(text); parsed.ok()) {
    auto& [addr, method, password] = *parsed;
    wanted.Enable = !text.empty();
    wanted.Listen = addr;
    wanted.Cipher = method;
    wanted.Password = password;
    wanted.Udp = true;
  }
  SsServer().ReCreate(
      text, wanted, [&](const config::ShadowsocksServer& s) { return shadowsocks::New(s, tunnel); },
      "Start ShadowSocks server error: %s", "ShadowSocks proxy listening at: %s");
}

std::string ShadowSocksConfigText() { return SsServer().Text(); }

}  // namespace torvane::listener
