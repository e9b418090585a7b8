#include "core/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace torvane::keepalive {

namespace {
std::atomic<int64_t> g_idle_ns{0};
std::atomic<int64_t> g_interval_ns{0};
std::atomic<bool> g_disable{false};

utils::Callback<bool>& DisableCallback() {
  static utils::Callback<bool> cb;
  return cb;
}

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

Duration KeepAliveIdle() { return nanoseconds(g_idle_ns.load()); }
void SetKeepAliveIdle(Duration d) {
  g_idle_ns.store(std::chrono::duration_cast<nanoseconds>(d).count());
}
Duration KeepAliveInterval() { return nanoseconds(g_interval_ns.load()); }
void SetKeepAliveInterval(Duration d) {
  g_interval_ns.store(std::chrono::duration_cast<nanoseconds>(d).count());
}
bool DisableKeepAlive() { return g_disable.load(); }

void SetDisableKeepAlive(bool disabled) {
  g_disable.store(disabled);
  DisableCallback().Emit(disabled);
}

utils::CallbackCloserPtr OnDisableKeepAliveChange(std::function<void(bool)> fn) {
  return DisableCallback().Register(std::move(fn));
}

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
