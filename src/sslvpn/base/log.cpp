#include "sslvpn/base/log.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace torvane::sslvpn::base {
namespace {
std::shared_mutex g_mu;
std::shared_ptr<const LogCallback> g_cb;
ClientSettings g_settings;
}  // namespace

void SetLogCallback(LogCallback cb) {
  auto p = cb ? std::make_shared<const LogCallback>(std::move(cb)) : nullptr;
  std::unique_lock lock(g_mu);
  g_cb = std::move(p);
}

namespace detail {
void Emit(const char* level, std::string line) {
  std::shared_ptr<const LogCallback> cb;
  {
    std::shared_lock lock(g_mu);
    cb = g_cb;
  }
  if (cb) (*cb)(line, level);  // called outside the lock: it may log again or swap the callback
}
}  // namespace detail

ClientSettings& Settings() { return g_settings; }

void Setup() {
  g_settings.AgentName = "AnyConnect";
  g_settings.AgentVersion = "4.10.07062";
}

}  // namespace torvane::sslvpn::base
