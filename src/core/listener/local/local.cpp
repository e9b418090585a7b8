#include "core/listener/local/local.h"

#include <string_view>

#include "core/adapter/inbound/admission.h"
#include "core/adapter/inbound/ipfilter.h"
#include "core/adapter/inbound/listen.h"
#include "core/common/task.h"
#include "core/listener/local/loop_exit.h"
#include "core/listener/local/tls.h"
#include "core/log/log.h"

namespace torvane::listener::local {

struct TCPListener::State {
  std::string name;
  net::ListenerPtr ln;
  ServerTLSPtr tls;
  auth::AuthStorePtr store;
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
    auth::AuthStorePtr store = s->store;
    if (s->gated || store == auth::Default()) {
      if (!adapter::inbound::IsRemoteAddrAllowed(conn->RemoteAddr())) {
        conn->Close();
        continue;
      }
      if (adapter::inbound::SkipAuthRemoteAddr(conn->RemoteAddr())) store = auth::Nil();
    }
    auto ticket = std::make_shared<adapter::inbound::AdmissionTicket>(adapter::inbound::Admit(conn->SystemFd()));
    // The handshake (TLS, then the proxy protocol's own) must end within this time; the
    // protocol handler lifts the deadline once its handshake is done.
    conn->SetDeadline(After(InboundHandshakeTimeout()));
    Error started = TryStartTask(s->name, [s, conn, store = std::move(store), ticket]() mutable {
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
    if (started) {
      log::Warnln("[%s] connection from %s closed: %s", s->name, conn->RemoteAddr().String(), started);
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
  s->store = settings.AuthStore ? settings.AuthStore : auth::Default();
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

void AdmittedAcceptLoop(std::string_view task_name, net::Listener& ln, const std::function<bool()>& closed,
                        const std::function<void(net::ConnPtr)>& serve) {
  for (;;) {
    if (!adapter::inbound::WaitForAdmission(closed)) return;
    auto accepted = ln.Accept();
    if (!accepted.ok()) {
      // Out of descriptors the listener has paused already; it goes on once some are free.
      if (closed()) return;
      continue;
    }
    net::ConnPtr conn = std::move(accepted).value();
    auto ticket = std::make_shared<adapter::inbound::AdmissionTicket>(adapter::inbound::Admit(conn->SystemFd()));
    Error started = TryStartTask(task_name, [serve, conn, ticket] { serve(conn); });
    if (started) {
      log::Warnln("[%s] connection from %s closed: %s", task_name, conn->RemoteAddr().String(), started);
      conn->Close();
    }
  }
}

adapter::inbound::Additions DefaultAdditions(std::string in_name) {
  return {adapter::inbound::WithInName(std::move(in_name)), adapter::inbound::WithSpecialRules("")};
}

}  // namespace torvane::listener::local
