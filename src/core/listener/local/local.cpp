#include "core/listener/local/local.h"

#include <atomic>

#include "core/listener/inbound/admission.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/local/tls.h"
#include "core/log/log.h"

namespace torvane::listener::local {

struct TCPListener::State {
  std::string name;
  ServerTLSPtr tls;
  authstore::AuthStorePtr store;
  // The gate and the lists it reads, those of the core that started the listener.
  bool gated = false;
  adapter::inbound::ClientListsPtr lists;
  ConnHandler handler;
};

namespace {

std::atomic<int64_t> g_handshake_timeout_ns{
    std::chrono::nanoseconds(kInboundHandshakeTimeout).count()};

// On the accept loop: the client gate, the admission ticket and the handshake deadline; then
// the connection's task runs the TLS layer and the protocol handler.
std::function<void()> Accept(const std::shared_ptr<TCPListener::State>& s, net::ConnPtr conn) {
  authstore::AuthStorePtr store = s->store;
  if (s->gated) {
    if (!adapter::inbound::IsRemoteAddrAllowed(*s->lists, conn->RemoteAddr())) {
      conn->Close();
      return {};
    }
    if (adapter::inbound::SkipAuthRemoteAddr(*s->lists, conn->RemoteAddr()))
      store = authstore::Nil();
  }
  auto ticket = std::make_shared<adapter::inbound::AdmissionTicket>(
      adapter::inbound::Admit(conn->SystemFd()));
  return [s, conn, store = std::move(store), ticket]() mutable {
    // The handshake (TLS, then the proxy protocol's own) must end within this time; the
    // protocol handler lifts the deadline once its handshake is done. It counts from the start
    // of this task, not from the accept: under load a task may start seconds after its accept
    // (the accept loop takes the whole backlog first), time the client did not take.
    conn->SetDeadline(After(InboundHandshakeTimeout()));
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
  };
}

}  // namespace

Result<std::shared_ptr<TCPListener>> TCPListener::Start(std::string_view name,
                                                        const config::AuthServer& settings,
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
  s->tls = std::move(tls).value();
  s->store = settings.AuthStore ? settings.AuthStore : authstore::Default();
  s->gated = gated || s->store == authstore::Default();
  s->lists = adapter::inbound::CurrentClientLists();
  s->handler = std::move(handler);
  // Accepts pause while descriptors or the open-connection budget run short.
  auto base = serve::StreamListener::StartWithHooks(
      std::move(ln).value(), settings.Listen, s->name + " accept", s->name,
      [s](net::ConnPtr conn) { return Accept(s, std::move(conn)); }, serve::AdmissionHooks());
  return std::shared_ptr<TCPListener>(new TCPListener(std::move(base)));
}

TCPListener::~TCPListener() = default;

const std::string& TCPListener::RawAddress() const { return base_->RawAddress(); }
net::Addr TCPListener::Addr() const { return base_->Addr(); }
std::string TCPListener::Address() const { return base_->Address(); }
Error TCPListener::Close() { return base_->Close(); }

Duration InboundHandshakeTimeout() {
  return std::chrono::nanoseconds(g_handshake_timeout_ns.load());
}
void SetInboundHandshakeTimeout(Duration d) {
  g_handshake_timeout_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

adapter::inbound::Additions DefaultAdditions(std::string in_name) {
  return {adapter::inbound::WithInName(std::move(in_name)), adapter::inbound::WithSpecialRules("")};
}

config::AuthServer AddressSettings(std::string_view addr) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = std::string(addr);
  s.AuthStore = authstore::Default();
  return s;
}

}  // namespace torvane::listener::local
