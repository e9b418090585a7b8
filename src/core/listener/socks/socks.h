#pragma once
// The SOCKS listener (SOCKS4, SOCKS4a and SOCKS5 on one TCP port) and the SOCKS5 UDP relay that
// runs beside it on the same address.
//
// UDP relay access: datagrams pass the same LAN gate as the TCP side, and while the TCP side on
// that port asks for credentials, only a client that holds a live, authenticated UDP ASSOCIATE
// connection may relay (a client let in by the skip-auth prefixes needs none).
#include <memory>
#include <string>

#include "core/constant/tunnel.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/config/auth_server.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/local/local.h"
#include "core/listener/serve/serve.h"

namespace torvane::listener::socks {

using adapter::inbound::Additions;
using constant::TunnelPtr;

class Listener {
 public:
  Listener(local::TCPListenerPtr l, std::shared_ptr<void> announcement)
      : l_(std::move(l)), announcement_(std::move(announcement)) {}
  const std::string& RawAddress() const { return l_->RawAddress(); }
  std::string Address() const { return l_->Address(); }
  Error Close() {
    announcement_.reset();
    return l_->Close();
  }

 private:
  local::TCPListenerPtr l_;
  std::shared_ptr<void> announcement_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// With the global authentication store.
Result<ListenerPtr> New(std::string_view addr, TunnelPtr tunnel, Additions additions = {});
Result<ListenerPtr> NewWithConfig(const config::AuthServer& settings, TunnelPtr tunnel,
                                  Additions additions = {});

// Serve one connection whose first byte (4 or 5) is still unread.
void HandleSocks4(net::ConnPtr conn, const TunnelPtr& tunnel, const authstore::AuthStorePtr& store,
                  const Additions& additions);
void HandleSocks5(net::ConnPtr conn, const TunnelPtr& tunnel, const authstore::AuthStorePtr& store,
                  const Additions& additions);

using UDPListener = serve::PacketListener;
using UDPListenerPtr = serve::PacketListenerPtr;

Result<UDPListenerPtr> NewUDP(std::string_view addr, TunnelPtr tunnel, Additions additions = {});

// The UDP access registry that ties the relay to the TCP side of its port.
namespace association {
// A TCP listener on port announces how its clients are admitted: whether the LAN gate applies
// and a function that tells whether credentials are asked for now. The returned token
// withdraws the announcement when destroyed.
std::shared_ptr<void> AnnouncePort(uint16_t port, bool gated, std::function<bool()> auth_required);
// A live UDP ASSOCIATE of client on port; withdrawn when the token is destroyed.
std::shared_ptr<void> Hold(uint16_t port, const net::IP& client, bool authenticated);
// Whether a datagram from client may be relayed by the UDP listener on port, whose gate reads
// lists (those of its core). default_gated applies the LAN gate when no TCP listener announced
// the port.
bool MayRelay(uint16_t port, const net::Addr& client, bool default_gated,
              const adapter::inbound::ClientLists& lists);
}  // namespace association

// Starts a TCP listener of the SOCKS family on settings.Listen that serves each connection with
// serve, and announces its port to the UDP relay. Shared with the mixed listener.
Result<ListenerPtr> StartTCP(std::string_view task_name, const config::AuthServer& settings,
                             bool gated, local::ConnHandler serve);

}  // namespace torvane::listener::socks
