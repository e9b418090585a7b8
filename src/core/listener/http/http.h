#pragma once
// The HTTP proxy listener: each client connection is a loop of HTTP/1.x proxy requests.
// CONNECT hands the client connection to the tunnel (kind HTTPS) after "200 Connection
// established"; an absolute-URI request is re-issued by a per-connection client whose every
// upstream connection is an in-memory pipe into the tunnel (kind HTTP); an Upgrade request is
// written through one such pipe and relayed byte for byte after a 101 reply. Proxy
// authentication is HTTP Basic against the listener's store.
#include <memory>
#include <string>

#include "core/constant/tunnel.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/config/auth_server.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/local/local.h"

namespace torvane::listener::http {

class Listener {
 public:
  explicit Listener(local::TCPListenerPtr l) : l_(std::move(l)) {}
  const std::string& RawAddress() const { return l_->RawAddress(); }
  std::string Address() const { return l_->Address(); }
  Error Close() { return l_->Close(); }

 private:
  local::TCPListenerPtr l_;
};
using ListenerPtr = std::shared_ptr<Listener>;

Result<ListenerPtr> NewWithConfig(const config::AuthServer& settings, constant::TunnelPtr tunnel,
                                  adapter::inbound::Additions additions = {});
// With the global authentication store.
Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// Serves one client connection until it ends (a BufferedConn is used as it is, so bytes
// already peeked stay readable).
void HandleConn(net::ConnPtr conn, const constant::TunnelPtr& tunnel,
                const authstore::AuthStorePtr& store, const adapter::inbound::Additions& additions);

}  // namespace torvane::listener::http
