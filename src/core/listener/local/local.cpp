#include "core/listener/local/local.h"

#include "core/adapter/inbound/ipfilter.h"
#include "core/adapter/inbound/listen.h"
#include "core/common/task.h"
#include "core/listener/local/loop_exit.h"
#include "core/listener/local/tls.h"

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

void AcceptLoop(std::shared_ptr<TCPListener::State> s) {
  for (;;) {
    auto accepted = s->ln->Accept();
    if (!accepted.ok()) {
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
    Go(s->name, [s, conn = std::move(conn), store = std::move(store)]() mutable {
      if (s->tls) {
        auto secured = s->tls->Handshake(conn);
        if (!secured.ok()) {
          conn->Close();
          return;
        }
        conn = std::move(secured).value();
      }
      s->handler(std::move(conn), std::move(store));
    });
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
  Go(s->name + " accept", [s] { AcceptLoop(s); });
  return l;
}

TCPListener::~TCPListener() = default;

net::Addr TCPListener::Addr() const { return state_->ln->Address(); }
std::string TCPListener::Address() const { return Addr().String(); }

Error TCPListener::Close() {
  state_->closed.store(true);
  Error e = state_->ln->Close();
  state_->exit.Wait();
  return e;
}

adapter::inbound::Additions DefaultAdditions(std::string in_name) {
  return {adapter::inbound::WithInName(std::move(in_name)), adapter::inbound::WithSpecialRules("")};
}

}  // namespace torvane::listener::local
