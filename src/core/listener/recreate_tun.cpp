// The built-in TUN listener: re-created from the general "tun" settings, kept while they stay
// equal, closed at shutdown.
#include <mutex>

#include "core/listener/listener.h"
#include "core/listener/set_state.h"
#include "core/listener/tun/tun.h"
#include "core/log/log.h"

namespace torvane::listener {

namespace members {

::torvane::config::TunRecord ZeroTun() {
  ::torvane::config::TunRecord t;
  t.Raw.DNSHijack.clear();
  t.Raw.AutoRoute = false;
  t.Raw.AutoDetectInterface = false;
  t.Raw.Inet6Address.clear();
  t.Raw.RecvMsgX = false;
  return t;
}

}  // namespace members

namespace {

using TunState = members::Tun;

TunState& T() { return CurrentSet().tun; }

// The caller holds s.mu. The listener is dropped even when its Close reports an error, so
// s.running is either a listener in use or null, and a second call does nothing.
void CloseTunListener(TunState& s) {
  if (!s.running) return;
  if (Error e = s.running->Close()) log::Warnln("[TUN] close %s: %s", s.running->Name(), e.Text());
  s.running.reset();
}

}  // namespace

void ReCreateTun(::torvane::config::TunRecord conf, const constant::TunnelPtr& tunnel) {
  // Sorted before the comparison, because a record saved below was sorted too; both sides are then
  // compared in the same order.
  tun::Sort(conf);
  TunState& s = T();
  std::lock_guard lk(s.mu);
  if (tun::Equal(conf, s.last)) {
    if (s.running) s.running->OnReload();
    return;
  }
  // The old adapter goes before the new one is created, so if creation fails no TUN listener is
  // left running.
  CloseTunListener(s);
  if (conf.Raw.Enable) {
    auto l = tun::Listener::New(conf, tunnel);
    if (l.ok()) {
      s.running = *l;
      log::Infoln("[TUN] Tun adapter listening at: %s", s.running->Address());
    } else {
      log::Errorln("Start TUN listening error: %s", l.error().Text());
      conf.Raw.Enable = false;  // the next apply of the same enabled settings tries again
    }
  }
  // Saved whether or not a listener started, so after a failed start GetTunConf reports Enable as
  // false although the caller passed true.
  s.last = std::move(conf);
}

::torvane::config::TunRecord GetTunConf() {
  TunState& s = T();
  std::lock_guard lk(s.mu);
  return s.last;
}

std::string TunAddress() {
  TunState& s = T();
  std::lock_guard lk(s.mu);
  return s.running ? s.running->Address() : std::string();
}

void CloseTun() {
  TunState& s = T();
  std::lock_guard lk(s.mu);
  CloseTunListener(s);
}

}  // namespace torvane::listener
