/*
 * Spreads requests over clients kept in two lists, one for streams and one for packet sessions,
 * each under its own mutex. Get picks a client and drops idle ones, New adds one at the front, and
 * both dial methods retry once on a fresh client when the chosen one is full. The returned
 * connections hold a reference to the pool, because its destructor closes the clients they run on.
 */
#include "core/transport/tuic/pool.h"

#include "core/common/net/packet/packet.h"
#include "core/common/net/ref_conn.h"

namespace torvane::transport::tuic {

ClientPtr PoolClient::New(List& l, bool udp) {
  ClientPtr c = NewClient(option_, udp, dial_);
  c->SetLastVisited(Now());
  l.clients.push_front(c);
  return c;
}

ClientPtr PoolClient::Get(List& l, bool udp) {
  std::lock_guard lock(l.mu);
  ClientPtr best;
  for (auto it = l.clients.begin(); it != l.clients.end();) {
    if (!*it) {
      it = l.clients.erase(it);
      continue;
    }
    // The strict comparison keeps the earlier, newer client on a tie: open counts 3, 1, 1 choose
    // the second entry.
    if (!best || (*it)->OpenStreams() < best->OpenStreams()) best = *it;
    ++it;
  }
  const TimePoint now = Now();
  for (auto it = l.clients.begin(); it != l.clients.end();) {
    // The chosen client is exempt, so it survives however long it was idle and gets a new visit
    // time below.
    if (*it != best && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdleTimeout) {
      (*it)->Close();
      it = l.clients.erase(it);
    } else {
      ++it;
    }
  }
  if (!best) return New(l, udp);
  best->SetLastVisited(now);
  return best;
}

Result<net::ConnPtr> PoolClient::DialContext(const ContextPtr& ctx, const constant::Metadata& m) {
  auto c = Get(tcp_, false)->DialContext(ctx, m);
  if (!c && Is(c.error(), ErrTooManyOpenStreams)) {
    ClientPtr fresh;
    {
      std::lock_guard lock(tcp_.mu);
      fresh = New(tcp_, false);
    }
    // Dialling happens outside the lock, so a slow handshake does not hold up other requests. A
    // second refusal goes to the caller.
    c = fresh->DialContext(ctx, m);
  }
  if (!c) return c.error();
  return net::NewRefConn(*c, shared_from_this());
}

Result<net::PacketConnPtr> PoolClient::ListenPacket(const ContextPtr& ctx,
                                                    const constant::Metadata& m) {
  auto c = Get(udp_, true)->ListenPacket(ctx, m);
  if (!c && Is(c.error(), ErrTooManyOpenStreams)) {
    ClientPtr fresh;
    {
      std::lock_guard lock(udp_.mu);
      fresh = New(udp_, true);
    }
    c = fresh->ListenPacket(ctx, m);
  }
  if (!c) return c.error();
  return net::PacketConnPtr(net::packet::NewRefPacketConn(*c, shared_from_this()));
}

void PoolClient::Close() {
  for (List* l : {&tcp_, &udp_}) {
    std::list<ClientPtr> clients;
    {
      std::lock_guard lock(l->mu);
      // Taking the list out under the lock lets the clients close without holding it.
      clients.swap(l->clients);
    }
    for (auto& c : clients)
      if (c) c->Close();
  }
}

size_t PoolClient::Clients(bool udp) {
  List& l = udp ? udp_ : tcp_;
  std::lock_guard lock(l.mu);
  return l.clients.size();
}

}  // namespace torvane::transport::tuic
