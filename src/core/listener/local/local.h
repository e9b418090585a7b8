#pragma once
// The part that the HTTP, SOCKS and mixed TCP listeners share: the listening socket opened
// with the shared listen settings, the optional TLS layer, and the client gate and admission
// on the accept loop of serve::StreamListener, with one task per accepted connection.
#include <functional>
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/config/auth_server.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/serve/serve.h"

namespace torvane::listener::local {

// How long an inbound client may take for its handshake (TLS, the SOCKS greeting and request,
// the first HTTP request head). The connection's task sets it as the connection's deadline as it
// starts (not the accept loop: under load a task may start long after its accept); a handler
// lifts it (SetDeadline(kNoDeadline)) once its handshake is done.
inline constexpr Duration kInboundHandshakeTimeout = std::chrono::seconds(10);
// The time in force for connections accepted from now on (tests shorten it).
Duration InboundHandshakeTimeout();
void SetInboundHandshakeTimeout(Duration d);

// Serves one accepted connection with the store chosen for it.
using ConnHandler = std::function<void(net::ConnPtr conn, authstore::AuthStorePtr store)>;

class TCPListener {
 public:
  // Opens the socket on settings.Listen and starts the accept loop. The gate (LAN check and
  // skip-auth) applies when gated is set or the store is the running core's global one, with
  // that core's lists: a core made later changes neither. name labels the tasks.
  static Result<std::shared_ptr<TCPListener>> Start(std::string_view name,
                                                    const config::AuthServer& settings, bool gated,
                                                    ConnHandler handler);
  ~TCPListener();

  // The listen text as configured.
  const std::string& RawAddress() const;
  // The bound address ("127.0.0.1:7890").
  std::string Address() const;
  net::Addr Addr() const;
  // Sets the closed flag, then closes the socket; connections already served are not touched.
  Error Close();

  struct State;

 private:
  explicit TCPListener(serve::StreamListenerPtr base) : base_(std::move(base)) {}
  serve::StreamListenerPtr base_;
};
using TCPListenerPtr = std::shared_ptr<TCPListener>;

// The additions of a listener made without any: the default inbound name and empty sub-rules.
adapter::inbound::Additions DefaultAdditions(std::string in_name);

// The settings of a listener made from a listen address alone: enabled, with the running core's
// global authentication store.
config::AuthServer AddressSettings(std::string_view addr);

}  // namespace torvane::listener::local
