/*
 * Accepts SOCKS connections, picks version 4 or 5 by the first byte, runs the handshake and passes
 * the resulting socket to the tunnel. A UDP ASSOCIATE connection is not tunnelled: it stays open
 * here while its client is recorded in a registry keyed by local port. StartTCP records in the
 * same registry how the port admits clients, and MayRelay combines both records to judge a
 * datagram. Both kinds of record are withdrawn when their tokens are released, and one mutex
 * guards them.
 */
#include "core/listener/socks/socks.h"

#include <map>
#include <mutex>

#include "core/common/net/bufconn.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inbound/metadata.h"
#include "core/log/log.h"
#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::socks {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;
namespace s4 = transport::socks4;

namespace association {

namespace {

struct Port {
  bool gated = false;
  std::function<bool()> auth_required;
  // Zero means no announcement is in force; ids start at 1, so they don't collide with it.
  uint64_t announcer = 0;                          // which announcement is current
  // Counts rather than a flag, because one IP may hold several associations: one authenticated and
  // one not give (2, 1), and closing the unauthenticated one leaves (1, 1).
  std::map<net::IP, std::pair<int, int>> clients;  // client IP -> (live, of which authenticated)
};

struct Registry {
  std::mutex mu;
  std::map<uint16_t, Port> ports;
  uint64_t next = 1;
};

// Allocated once and never destroyed, so a token released during static destruction still finds a
// usable mutex and map.
Registry& R() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<void> AnnouncePort(uint16_t port, bool gated, std::function<bool()> auth_required) {
  uint64_t id;
  {
    std::lock_guard lk(R().mu);
    Port& p = R().ports[port];
    p.gated = gated;
    p.auth_required = std::move(auth_required);
    id = p.announcer = R().next++;
  }
  // The pointer is null, yet shared_ptr still runs the deleter when the last copy goes. Testing
  // the token for null therefore says nothing about whether it is in force.
  return std::shared_ptr<void>(nullptr, [port, id](void*) {
    std::lock_guard lk(R().mu);
    auto it = R().ports.find(port);
    // A token whose announcement was replaced must not touch its successor: if id 1 was followed
    // by id 2 on this port, releasing token 1 returns here.
    if (it == R().ports.end() || it->second.announcer != id) return;
    it->second.auth_required = nullptr;
    it->second.announcer = 0;
    // Clients that still hold associations keep the entry; the last of them erases it in Hold's
    // deleter.
    if (it->second.clients.empty()) R().ports.erase(it);
  });
}

std::shared_ptr<void> Hold(uint16_t port, const net::IP& client, bool authenticated) {
  net::IP ip = client.Unmap().WithZone("");
  {
    std::lock_guard lk(R().mu);
    auto& c = R().ports[port].clients[ip];
    ++c.first;
    if (authenticated) ++c.second;
  }
  return std::shared_ptr<void>(nullptr, [port, ip, authenticated](void*) {
    std::lock_guard lk(R().mu);
    auto it = R().ports.find(port);
    if (it == R().ports.end()) return;
    auto c = it->second.clients.find(ip);
    if (c != it->second.clients.end()) {
      --c->second.first;
      if (authenticated) --c->second.second;
      if (c->second.first <= 0) it->second.clients.erase(c);
    }
    if (it->second.clients.empty() && it->second.announcer == 0) R().ports.erase(it);
  });
}

bool MayRelay(uint16_t port, const net::Addr& client, bool default_gated,
              const inbound::ClientLists& lists) {
  net::IP ip = client.AddrPort().Addr().Unmap().WithZone("");
  bool gated = default_gated;
  std::function<bool()> auth_required;
  bool held_authenticated = false;
  {
    std::lock_guard lk(R().mu);
    auto it = R().ports.find(port);
    if (it != R().ports.end()) {
      // An entry made by Hold alone carries gated = false only as an initial value, so the
      // caller's default_gated stands unless an announcement is in force.
      if (it->second.announcer != 0) {
        gated = it->second.gated;
        auth_required = it->second.auth_required;
      }
      auto c = it->second.clients.find(ip);
      held_authenticated = c != it->second.clients.end() && c->second.second > 0;
    }
  }
  if (gated && !inbound::IsRemoteAddrAllowed(lists, client)) return false;
  // Called with the registry unlocked, since std::mutex is not recursive and a callback that came
  // back here would deadlock. Asking anew each time lets a changed authenticator apply to the next
  // datagram; an unannounced port has no callback and needs no credentials.
  if (!auth_required || !auth_required()) return true;
  if (gated && inbound::SkipAuthRemoteAddr(lists, client)) return true;
  return held_authenticated;
}

}  // namespace association

namespace {

void ServeSocks(net::ConnPtr conn, const TunnelPtr& tunnel, const authstore::AuthStorePtr& store,
                const Additions& additions) {
  net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
  // Peek leaves the version byte in the buffer for the handshake to read.
  auto head = bc->Peek(1);
  if (head.err || head.bytes.empty()) {
    bc->Close();
    return;
  }
  switch (head.bytes[0]) {
    case 4: HandleSocks4(bc, tunnel, store, additions); return;
    case 5: HandleSocks5(bc, tunnel, store, additions); return;
    default: bc->Close();
  }
}

}  // namespace

namespace {

// Keeps a UDP association's control connection until the client ends it. Its own frame: the
// read buffer would otherwise sit in HandleSocks5's frame under every relayed TCP connection,
// 2 KiB more of stack kept by each idle tunnel.
[[gnu::noinline]] void HoldAssociation(const net::ConnPtr& conn) {
  uint8_t sink[2048];
  while (!conn->Read(sink).err) {
  }
  conn->Close();
}

}  // namespace

void HandleSocks4(net::ConnPtr conn, const TunnelPtr& tunnel, const authstore::AuthStorePtr& store,
                  const Additions& additions) {
  torvane::auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  s4::ServerHandshakeResult hs = s4::ServerHandshake(*conn, authenticator.get());
  if (hs.err) {
    log::Debugln("[SOCKS4] handshake from %s failed: %s", conn->RemoteAddr().String(), hs.err);
    conn->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);  // the inbound handshake deadline ends with the handshake
  Additions list = additions;
  list.push_back(inbound::WithInUser(hs.user));
  auto [c, m] =
      inbound::NewSocket(s5::ParseAddr(hs.addr), std::move(conn), constant::Type::SOCKS4, list);
  tunnel->HandleTCPConn(std::move(c), std::move(m));
}

void HandleSocks5(net::ConnPtr conn, const TunnelPtr& tunnel, const authstore::AuthStorePtr& store,
                  const Additions& additions) {
  torvane::auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  // The association lives as long as this connection; its datagrams go to the UDP listener
  // on the same port, which admits this client while it is held. It is taken before the reply
  // goes out: a client may send its first datagram the moment it reads the reply.
  std::shared_ptr<void> held;
  s5::ServerHandshakeResult hs = s5::ServerHandshake(
      *conn, authenticator.get(), [&](const s5::ServerHandshakeResult& accepted) {
        if (accepted.command != s5::kCmdUDPAssociate) return;
        // The association counts as authenticated whenever an authenticator was in force for this
        // handshake.
        held = association::Hold(conn->LocalAddr().AddrPort().Port(),
                                 conn->RemoteAddr().AddrPort().Addr(), authenticator != nullptr);
      });
  if (hs.err) {
    log::Debugln("[SOCKS5] handshake from %s failed: %s", conn->RemoteAddr().String(), hs.err);
    conn->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);  // the inbound handshake deadline ends with the handshake
  // Blocks until the control connection ends; only then does held go out of scope and withdraw the
  // association. The deadline has to be cleared first, or the waiting read would fail when it
  // expired.
  if (hs.command == s5::kCmdUDPAssociate) return HoldAssociation(conn);
  Additions list = additions;
  list.push_back(inbound::WithInUser(hs.user));
  auto [c, m] = inbound::NewSocket(hs.addr, std::move(conn), constant::Type::SOCKS5, list);
  tunnel->HandleTCPConn(std::move(c), std::move(m));
}

Result<ListenerPtr> StartTCP(std::string_view task_name, const config::AuthServer& settings,
                             bool gated, local::ConnHandler serve) {
  auto l = local::TCPListener::Start(task_name, settings, gated, std::move(serve));
  if (!l.ok()) return l.error();
  authstore::AuthStorePtr store = settings.AuthStore ? settings.AuthStore : authstore::Default();
  // A port on the default store is gated for datagrams even when gated is false; only gated =
  // false together with a separate store turns the gate off.
  bool port_gated = gated || store == authstore::Default();
  // The port comes from the bound address, so listening on port 0 announces the port actually
  // chosen.
  auto announcement =
      association::AnnouncePort((*l)->Addr().AddrPort().Port(), port_gated,
                                [store] { return store->Authenticator() != nullptr; });
  return std::make_shared<Listener>(std::move(l).value(), std::move(announcement));
}

Result<ListenerPtr> NewWithConfig(const config::AuthServer& settings, TunnelPtr tunnel,
                                  Additions additions) {
  // Read before the next line fills additions in, which would hide that the caller passed none.
  bool is_default = additions.empty();
  if (is_default) additions = local::DefaultAdditions("DEFAULT-SOCKS");
  return StartTCP("socks", settings, is_default,
                  [tunnel, additions](net::ConnPtr conn, authstore::AuthStorePtr store) {
                    ServeSocks(std::move(conn), tunnel, store, additions);
                  });
}

Result<ListenerPtr> New(std::string_view addr, TunnelPtr tunnel, Additions additions) {
  return NewWithConfig(local::AddressSettings(addr), std::move(tunnel), std::move(additions));
}

}  // namespace torvane::listener::socks
