#include "core/listener/local/local.h"

#include <exception>

#include "core/adapter/inbound/admission.h"
#include "core/adapter/inbound/ipfilter.h"
#include "core/adapter/inbound/listen.h"
#include "core/common/runtime/task.h"
#include "core/listener/local/loop_exit.h"
#include "core/listener/local/tls.h"
#include "core/log/log.h"

namespace torvane::listener::local {

struct TCPListener::State {
  std::string name;
  net::ListenerPtr ln;
  ServerTLSPtr tls;
  authstore::AuthStorePtr store;
  bool gated = false;
  ConnHandler handler;
  std::atomic<bool> closed{false};
  LoopExit exit;
};

namespace {

std::atomic<int64_t> g_handshake_timeout_ns{std::chrono::nanoseconds(kInboundHandshakeTimeout).count()};

void AcceptLoop(std::shared_ptr<TCPListener::State> s) {
  auto closed = [&s] { return s->closed.load(); };
  for (;;) {
    if (!adapter::inbound::WaitForAdmission(closed)) return s->exit.Done();
    auto accepted = s->ln->Accept();
    if (!accepted.ok()) {
      // Out of descriptors the listener has paused already; it goes on once some are free.
      if (s->closed.load()) return s->exit.Done();
      continue;
    }
    net::ConnPtr conn = std::move(accepted).value();
    authstore::AuthStorePtr store = s->store;
    if (s->gated || store == authstore::Default()) {
      if (!adapter::inbound::IsRemoteAddrAllowed(conn->RemoteAddr())) {
        conn->Close();
        continue;
      }
      if (adapter::inbound::SkipAuthRemoteAddr(conn->RemoteAddr())) store = authstore::Nil();
    }
    auto ticket = std::make_shared<adapter::inbound::AdmissionTicket>(adapter::inbound::Admit(conn->SystemFd()));
    // The handshake (TLS, then the proxy protocol's own) must end within this time; the
    // protocol handler lifts the deadline once its handshake is done.
    conn->SetDeadline(After(InboundHandshakeTimeout()));
    try {
      StartTask(s->name, [s, conn, store = std::move(store), ticket]() mutable {
        if (s->tls) {
          auto secured = s->tls->Handshake(conn);
          if (!secured.ok()) {
            log::Debugln("[%s] TLS handshake with %s failed: %s", s->name, conn->RemoteAddr().String(),
                         secured.error());
            conn->Close();
            return;
          }
          conn = std::move(secured).value();
          conn->SetDeadline(After(InboundHandshakeTimeout()));
        }
        s->handler(std::move(conn), std::move(store));
      });
    } catch (const std::exception& e) {
      log::Warnln("[%s] connection from %s closed: cannot start its task: %s", s->name,
                  conn->RemoteAddr().String(), e.what());
      conn->Close();
    }
  }
}

}  // namespace

Result<std::shared_ptr<TCPListener>> TCPListener::Start(std::string_view name, const config::AuthServer& settings,
                                                        bool gated, ConnHandler handler) {
  auto ln = adapter::inbound::ListenContext(Background(), "tcp", settings.Listen);
  if (!ln.ok()) return ln.error();
  auto tls = BuildServerTLS(settings);
  if (!tls.ok()) {
    (*ln)->Close();
    return tls.error();
  }
  auto s = std::make_shared<State>();
  s->name = std::string(name);
  s->ln = std::move(ln).value();
  s->tls = std::move(tls).value();
  s->store = settings.AuthStore ? settings.AuthStore : authstore::Default();
  s->gated = gated;
  s->handler = std::move(handler);
  std::shared_ptr<TCPListener> l(new TCPListener(s));
  l->raw_ = settings.Listen;
  StartTask(s->name + " accept", [s] { AcceptLoop(s); });
  return l;
}

TCPListener::~TCPListener() = default;

net::Addr TCPListener::Addr() const { return state_->ln->Address(); }
std::string TCPListener::Address() const { return Addr().String(); }

Error TCPListener::Close() {
  state_->closed.store(true);
  adapter::inbound::WakeAdmissionWaiters();
  Error e = state_->ln->Close();
  state_->exit.Wait();
  return e;
}

Duration InboundHandshakeTimeout() { return std::chrono::nanoseconds(g_handshake_timeout_ns.load()); }
void SetInboundHandshakeTimeout(Duration d) {
  g_handshake_timeout_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

adapter::inbound::Additions DefaultAdditions(std::string in_name) {
  return {adapter::inbound::WithInName(std::move(in_name)), adapter::inbound::WithSpecialRules("")};
}

}  // namespace torvane::listener::local
