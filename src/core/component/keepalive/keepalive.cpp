#include "core/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace torvane::keepalive {

struct Settings {
  std::atomic<int64_t> idle_ns{0};
  std::atomic<int64_t> interval_ns{0};
  std::atomic<bool> disable{false};
};

std::shared_ptr<Settings> NewSettings() { return std::make_shared<Settings>(); }

utils::CurrentSlot<Settings>& SettingsSlot() {
  // Never destroyed: dial tasks may still read it while the process ends.
  static auto* slot = new utils::CurrentSlot<Settings>(NewSettings);
  return *slot;
}

namespace {

// Off: keep-alive period -1 and the configuration disabled. On: enabled with the idle time and
// interval set, and the probe count left to the system where it has no such option.
template <typename T>
void Apply(T& target) {
  if (DisableKeepAlive()) {
    target.keepAlive = Duration(-1);
    target.keepAliveConfig.Enable = false;
    return;
  }
  target.keepAliveConfig.Enable = true;
  target.keepAliveConfig.Idle = KeepAliveIdle();
  target.keepAliveConfig.Interval = KeepAliveInterval();
  target.keepAliveConfig.Count = SupportTCPKeepAliveCount() ? 0 : -1;
}
}  // namespace

Duration KeepAliveIdle() { return nanoseconds(SettingsSlot().Get()->idle_ns.load()); }
void SetKeepAliveIdle(Duration d) {
  SettingsSlot().Get()->idle_ns.store(std::chrono::duration_cast<nanoseconds>(d).count());
}
Duration KeepAliveInterval() { return nanoseconds(SettingsSlot().Get()->interval_ns.load()); }
void SetKeepAliveInterval(Duration d) {
  SettingsSlot().Get()->interval_ns.store(std::chrono::duration_cast<nanoseconds>(d).count());
}
bool DisableKeepAlive() { return SettingsSlot().Get()->disable.load(); }

void SetDisableKeepAlive(bool disabled) { SettingsSlot().Get()->disable.store(disabled); }

bool SupportTCPKeepAliveCount() {
  static const bool supported = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell; the option is standard on this system
    int one = 1;
    bool ok =
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
    ::close(fd);
    return ok;
  }();
  return supported;
}

void SetNetDialer(dialer::SystemDialer& d) { Apply(d); }
void SetNetListenConfig(dialer::ListenConfig& lc) { Apply(lc); }

}  // namespace torvane::keepalive
