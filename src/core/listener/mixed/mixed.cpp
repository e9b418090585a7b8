/*
 * Tells the proxy protocols on one port apart by peeking at the first byte of a connection and
 * passing the connection to the SOCKS4, SOCKS5 or HTTP handler. The peeked byte stays in the
 * buffered connection, so the chosen handler still reads the request from its start. New turns an
 * address into settings for NewWithConfig, which starts the TCP listener with HandleConn as its
 * per-connection callback.
 */
#include "core/listener/mixed/mixed.h"

#include "core/common/net/bufconn.h"
#include "core/listener/http/http.h"

namespace torvane::listener::mixed {

void HandleConn(net::ConnPtr conn, const constant::TunnelPtr& tunnel,
                const authstore::AuthStorePtr& store,
                const adapter::inbound::Additions& additions) {
  net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
  auto head = bc->Peek(1);
  // A client that leaves before sending a byte has no protocol to choose.
  if (head.err || head.bytes.empty()) {
    bc->Close();
    return;
  }
  switch (head.bytes[0]) {
    case 4: socks::HandleSocks4(bc, tunnel, store, additions); return;
    case 5: socks::HandleSocks5(bc, tunnel, store, additions); return;
    default: http::HandleConn(bc, tunnel, store, additions);
  }
}

Result<ListenerPtr> NewWithConfig(const config::AuthServer& settings, constant::TunnelPtr tunnel,
                                  adapter::inbound::Additions additions) {
  // Must be taken before the defaults are filled in, since additions is no longer empty after
  // that.
  bool is_default = additions.empty();
  if (is_default) additions = local::DefaultAdditions("DEFAULT-MIXED");
  return socks::StartTCP("mixed", settings, is_default,
                         [tunnel, additions](net::ConnPtr conn, authstore::AuthStorePtr store) {
                           HandleConn(std::move(conn), tunnel, store, additions);
                         });
}

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions) {
  return NewWithConfig(local::AddressSettings(addr), std::move(tunnel), std::move(additions));
}

}  // namespace torvane::listener::mixed
