// The top-level VMess server of "vmess-config": one text, a URL with the one user's name and
// UUID, re-created when the settings it gives differ from those of the running server.
#include "core/listener/listener.h"
#include "core/listener/set_state.h"
#include "core/listener/top_level_server.h"
#include "core/listener/vmess/vmess.h"

namespace torvane::listener {

namespace {

TopLevelServer<vmess::Listener>& VmServer() { return CurrentSet().vmess; }

}  // namespace

void ReCreateVmess(const std::string& text, const constant::TunnelPtr& tunnel) {
  config::VmessServer wanted;
  if (auto parsed = vmess::ParseVmessURL(text); parsed.ok()) {
    auto& [addr, name, uuid] = *parsed;
    wanted.Enable = !text.empty();
    wanted.Listen = addr;
    wanted.Users.push_back({name, uuid, 1});
  }
  VmServer().ReCreate(
      text, wanted, [&](const config::VmessServer& s) { return vmess::New(s, tunnel); },
      "Start Vmess server error: %s", "Vmess proxy listening at: %s");
}

std::string VmessConfigText() { return VmServer().Text(); }

}  // namespace torvane::listener
