#pragma once
// The part that the HTTP, SOCKS and mixed TCP listeners share: the listening socket opened
// with the shared listen settings, the optional TLS layer, the accept loop with the client gate
// and the closed flag, and one task per accepted connection.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/adapter/inbound/addition.h"
#include "core/common/net/conn.h"
#include "core/listener/auth/auth.h"
#include "core/listener/config/auth_server.h"

namespace torvane::listener::local {

// How long an inbound client may take for its handshake (TLS, the SOCKS greeting and request,
// the first HTTP request head). The accept loop sets it as the connection's deadline; a handler
// lifts it (SetDeadline(kNoDeadline)) once its handshake is done.
inline constexpr Duration kInboundHandshakeTimeout = std::chrono::seconds(10);
// The time in force for connections accepted from now on (tests shorten it).
Duration InboundHandshakeTimeout();
void SetInboundHandshakeTimeout(Duration d);

// Serves one accepted connection with the store chosen for it.
using ConnHandler = std::function<void(net::ConnPtr conn, auth::AuthStorePtr store)>;

class TCPListener {
 public:
  // Opens the socket on settings.Listen and starts the accept loop. The gate (LAN check and
  // skip-auth) applies when gated is set or the store is the global one. name labels the tasks.
  static Result<std::shared_ptr<TCPListener>> Start(std::string_view name, const config::AuthServer& settings,
                                                    bool gated, ConnHandler handler);
  ~TCPListener();

  // The listen text as configured.
  const std::string& RawAddress() const { return raw_; }
  // The bound address ("127.0.0.1:7890").
  std::string Address() const;
  net::Addr Addr() const;
  // Sets the closed flag, then closes the socket; connections already served are not touched.
  Error Close();

  struct State;

 private:
  explicit TCPListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::string raw_;
};
using TCPListenerPtr = std::shared_ptr<TCPListener>;

// The accept loop of a listener behind the admission gate (core/adapter/inbound/admission.h),
// for the listeners without a handshake of their own (redir, tproxy, tunnel): waits while the
// gate is past a high-water mark, accepts, counts the connection and runs serve(conn) in a task
// named task_name that holds the connection's admission until serve returns. A connection whose
// task cannot start is closed with a warning. Returns when an accept fails and closed() is true.
// The listener's Close sets what closed() reads, then calls adapter::inbound::WakeAdmissionWaiters.
void AdmittedAcceptLoop(std::string_view task_name, net::Listener& ln, const std::function<bool()>& closed,
                        const std::function<void(net::ConnPtr)>& serve);

// The additions of a listener made without any: the default inbound name and empty sub-rules.
adapter::inbound::Additions DefaultAdditions(std::string in_name);

}  // namespace torvane::listener::local
