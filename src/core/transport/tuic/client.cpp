/*
 * Runs TUIC requests over one shared QUIC connection that is dialled at the first request and
 * dialled again after it is dropped. DialContext opens a stream per TCP request; ListenPacket
 * registers an association, whose packets the receive loops route by id into its queue. A count of
 * open streams and associations limits the load and tells a closed client when to let its
 * connection go. When both mutexes are needed, conn_mu_ is taken before assoc_mu_. Background
 * tasks hold ClientImpl, while callers hold ClientHandle, so running loops do not keep the handle
 * alive.
 */
#include "core/transport/tuic/client.h"

#include <openssl/rand.h>

#include <mutex>
#include <unordered_map>

#include "core/common/net/early_conn.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/ref_conn.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/log/log.h"
#include "core/transport/quic/errors.h"
#include "core/transport/tuic/packet_conn.h"

namespace torvane::transport::tuic {

namespace {

// The error of a version 4 Connect whose response arrived but did not report success.
const Error ErrConnectFailed = Error::Sentinel("connect failed");

uint32_t RandomU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

// One association: the queue its reader takes whole packets from, and (version 5) the
// reassembly of the fragments that arrive for it.
struct Association {
  PacketQueue queue;
  v5::DeFragger defrag;
};

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(std::shared_ptr<const ClientOption> opt, bool udp, DialFunc dial)
      : opt_(std::move(opt)), udp_(udp), dial_(std::move(dial)) {}

  Result<quic::ConnectionPtr> GetConn(const ContextPtr& ctx);
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, const constant::Metadata& m);
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx);
  void ForceClose(quic::ConnectionPtr conn, const Error& err);
  // Must not be called with conn_mu_ held, because ForceClose takes it. An error that leaves the
  // connection itself running, such as one failed stream, changes nothing here.
  void DeferConn(const quic::ConnectionPtr& conn, const Error& err) {
    // An error of the connection itself (it ended) drops it, so the next request dials anew.
    if (err && conn && conn->Err()) ForceClose(conn, err);
  }
  // The count goes down kReleaseDelay after a close; the last release of a closed client
  // closes its connection.
  void DelayedRelease(quic::ConnectionPtr conn) {
    auto self = shared_from_this();
    // The release may close the connection, which takes the connection mutex: it runs as a task
    // of its own, never on the timer's loop.
    AfterFunc(kReleaseDelay, [self, conn] {
      StartTask("tuic-release", [self, conn] { self->ReleaseNow(conn); });
    });
  }
  // fetch_sub returns the count before the change, hence the extra 1: the last release sees 1 and
  // tests 0. The count goes down before closed_ is read, while Close sets closed_ before it reads
  // the count, so at least one of the two notices when they run at the same time.
  void ReleaseNow(const quic::ConnectionPtr& conn) {
    if (open_streams_.fetch_sub(1) - 1 <= 0 && closed_.load()) ForceClose(conn, ErrClientClosed);
  }
  // Adds first and tests the result, so two callers at once cannot both take the last place; a
  // refused caller takes its own 1 back. The total has to stay below the limit: with
  // max_open_streams at 100 the 99th is let in and the 100th refused. Each success must be matched
  // by one release.
  bool Count() {
    if (open_streams_.fetch_add(1) + 1 >= opt_->max_open_streams) {
      open_streams_.fetch_sub(1);
      return false;
    }
    return true;
  }
  // Closes at once only when nothing is open. Otherwise the connection stays up for those still
  // using it, and the ReleaseNow that brings the count to zero closes it.
  void Close() {
    closed_.store(true);
    if (open_streams_.load() <= 0) ForceClose(nullptr, ErrClientClosed);
  }
  // Hands out a shared pointer, so a delivery under way keeps its association alive even if
  // RemoveAssoc runs meanwhile. Null means the id is unknown or already removed.
  std::shared_ptr<Association> FindAssoc(uint32_t id) {
    std::lock_guard lock(assoc_mu_);
    auto it = assocs_.find(id);
    return it == assocs_.end() ? nullptr : it->second;
  }
  void RemoveAssoc(uint32_t id) {
    std::lock_guard lock(assoc_mu_);
    assocs_.erase(id);
  }
  void Deliver(uint32_t assoc_id, Bytes datagram_or_stream_bytes);

  const std::shared_ptr<const ClientOption> opt_;
  const bool udp_;
  const DialFunc dial_;
  Mutex conn_mu_;  // held across the dial: concurrent first requests wait for one dial
  quic::ConnectionPtr conn_;
  std::atomic<int64_t> open_streams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint> last_visited_{TimePoint{}};
  std::mutex assoc_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Association>> assocs_;

 private:
  void SendAuthentication(const quic::ConnectionPtr& conn);
  void ReceiveDatagrams(const quic::ConnectionPtr& conn);
  void ReceiveUniStreams(const quic::ConnectionPtr& conn);
};

// The packet connection of one association.
class ClientPacketConn final : public net::PacketConn {
 public:
  ClientPacketConn(std::shared_ptr<ClientImpl> c, quic::ConnectionPtr conn, uint32_t id,
                   std::shared_ptr<Association> assoc)
      : c_(std::move(c)), conn_(std::move(conn)), id_(id), assoc_(std::move(assoc)) {}
  // Close runs its body once, so a caller that closed the connection earlier does not send a
  // second Dissociate here.
  ~ClientPacketConn() override { Close(); }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    if (closed_.load()) return {0, errors::NetClosing};
    auto it = assoc_->queue.Pop();
    if (!it) return {0, it.error()};
    // A packet longer than p is cut to fit and the rest is lost, as the packet has already left
    // the queue.
    size_t n = std::min(p.size(), it->data.size());
    std::copy_n(it->data.begin(), n, p.begin());
    from = it->from;
    return {n, {}};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    if (closed_.load()) return {0, errors::NetClosing};
    auto r = SendPacket(*conn_, c_->opt_->version, c_->opt_->relay_mode, id_, p, to,
                        c_->opt_->max_udp_relay_packet_size);
    c_->DeferConn(conn_, r.err);
    return r;
  }
  Error Close() override {
    close_once_.Do([&] {
      // Set first, so reads and writes that start from now on fail with NetClosing before the
      // queue closes and the server is told.
      closed_.store(true);
      assoc_->queue.Close();
      Bytes b;
      if (c_->opt_->version == 4) {
        v4::AppendDissociate(b, {id_});
      } else {
        // The narrowing loses nothing, because version 5 ids are drawn below 65535.
        v5::AppendDissociate(b, {static_cast<uint16_t>(id_)});
      }
      close_err_ = SendUni(*conn_, b);
      c_->DeferConn(conn_, close_err_);
      // The id becomes free for a new association only after the attempt to send Dissociate for
      // the old one.
      c_->RemoveAssoc(id_);
      c_->DelayedRelease(conn_);
    });
    // The result of the first close is kept, so later calls return the same error.
    return close_err_;
  }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  // Only reads can time out: the deadline goes to the queue, and a write deadline is accepted
  // without effect.
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    assoc_->queue.SetDeadline(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  std::shared_ptr<ClientImpl> c_;
  quic::ConnectionPtr conn_;
  uint32_t id_;
  std::shared_ptr<Association> assoc_;
  std::atomic<bool> closed_{false};
  Once close_once_;
  Error close_err_;
};

// Returns the current connection or dials one and starts its tasks. The tasks may begin before
// conn_ is set; if one fails early, its ForceClose waits on conn_mu_ until this method is done and
// then finds the connection in place.
Result<quic::ConnectionPtr> ClientImpl::GetConn(const ContextPtr& ctx) {
  std::lock_guard lock(conn_mu_);
  if (conn_) return conn_;
  auto c = dial_(ctx);
  if (!c) return c.error();
  quic::ConnectionPtr conn = *c;
  auto self = shared_from_this();
  // Runs as its own task because version 5 waits for the handshake, and requests should not wait
  // with it.
  StartTask("tuic-auth", [self, conn] { self->SendAuthentication(conn); });
  bool native = opt_->relay_mode == UdpRelayMode::kNative;
  // Version 5 reads datagrams on every client (a Heartbeat may come to any); version 4 only
  // on a UDP client in Native mode.
  if ((udp_ && native) || opt_->version == 5)
    StartTask("tuic-datagrams", [self, conn] { self->ReceiveDatagrams(conn); });
  if (udp_ && !native)
    StartTask("tuic-uni-streams", [self, conn] { self->ReceiveUniStreams(conn); });
  conn_ = conn;
  // The count starts afresh with each connection, so callers must call Count after GetConn; a
  // place taken before a dial would be wiped out here.
  open_streams_.store(0);
  return conn;
}

void ClientImpl::SendAuthentication(const quic::ConnectionPtr& conn) {
  Bytes b;
  if (opt_->version == 4) {
    v4::AppendAuthenticate(b, {opt_->token});
  } else {
    // The token comes first, so an exporter failure leaves no stream open behind it; the
    // server's authentication time-out then ends the connection.
    // The exporter's secret exists once the handshake is done; a 0-RTT connection waits for
    // it here (its requests go out early all the same and wait at the server).
    conn->HandshakeComplete()->Wait();
    auto token = v5::GenToken(*conn, opt_->uuid, opt_->password);
    if (!token) {
      log::Debugln("[TUIC] authentication token: %s", token.error().Text());
      return;
    }
    v5::AppendAuthenticate(b, {opt_->uuid, *token});
  }
  DeferConn(conn, SendUni(*conn, b));
}

// Parses one packet command and queues its data for the association. Packets for an unknown id, or
// ones that do not parse, are dropped without an error, since one bad packet says nothing about
// the connection. Version 4 packets are queued as they come, while version 5 ones pass through the
// reassembly first.
void ClientImpl::Deliver(uint32_t assoc_id, Bytes raw) {
  if (!udp_) return;
  auto assoc = FindAssoc(assoc_id);
  if (!assoc) return;
  BytesReader r(raw);
  if (opt_->version == 4) {
    auto p = v4::ReadPacket(r);
    if (!p) return;
    assoc->queue.Push({std::move(p->data), p->addr.UDPAddr()});
    return;
  }
  auto p = v5::ReadPacket(r);
  if (!p) return;
  auto whole = assoc->defrag.Feed(std::move(*p));
  // Nothing to queue yet: the reassembly has not given back a complete packet.
  if (!whole) return;
  net::Addr from = whole->addr.UDPAddr();
  // UDPAddr is invalid for a name, so the source is passed on as "host:port" text instead.
  if (!from.IsValid() && whole->addr.type == kAddrDomain)
    from = net::Addr("udp", whole->addr.String());
  assoc->queue.Push({std::move(whole->data), std::move(from)});
}

// The association id of a received packet, read from its first bytes (head, then the id).
std::optional<uint32_t> AssocIdOf(int version, std::span<const uint8_t> b) {
  // The second byte is the command type; any other command, such as a Heartbeat, has no
  // association and yields nothing.
  if (b.size() < 2 || b[1] != kPacket) return std::nullopt;
  if (version == 4) {
    if (b.size() < 6) return std::nullopt;
    return static_cast<uint32_t>(b[2]) << 24 | static_cast<uint32_t>(b[3]) << 16 |
           static_cast<uint32_t>(b[4]) << 8 | b[5];
  }
  if (b.size() < 4) return std::nullopt;
  // Bytes 0x01 0x02 at positions 2 and 3 give id 258; version 4 reads four bytes from the same
  // position.
  return static_cast<uint32_t>(b[2] << 8 | b[3]);
}

void ClientImpl::ReceiveDatagrams(const quic::ConnectionPtr& conn) {
  for (;;) {
    auto d = conn->ReceiveDatagram(conn->Context());
    if (!d) {
      DeferConn(conn, d.error());
      return;
    }
    // Datagrams are still taken off the connection when this client has no use for them, and the
    // loop goes on.
    if (!udp_ || opt_->relay_mode != UdpRelayMode::kNative) continue;
    // Each datagram is handled here: delivering never blocks (a full queue drops).
    if (auto id = AssocIdOf(opt_->version, *d)) Deliver(*id, std::move(*d));
  }
}

void ClientImpl::ReceiveUniStreams(const quic::ConnectionPtr& conn) {
  auto self = shared_from_this();
  for (;;) {
    auto s = conn->AcceptUniStream(conn->Context());
    if (!s) {
      DeferConn(conn, s.error());
      return;
    }
    quic::StreamPtr stream = *s;
    // Each stream has its own task, so a slow one does not hold up the accept loop or the packets
    // behind it.
    StartTask("tuic-uni-packet", [self, conn, stream] {
      // A packet is one command on its stream; it is read whole and handed on.
      constexpr size_t kMaxStreamPacket = 2 + 4 + 2 + 259 + 0xFFFF;
      Bytes buf(4096);
      size_t n = 0;
      Error err;
      for (;;) {
        if (n == buf.size()) {
          if (buf.size() >= kMaxStreamPacket) break;
          buf.resize(std::min(buf.size() * 2, kMaxStreamPacket));
        }
        auto r = stream->Read(std::span(buf).subspan(n));
        n += r.n;
        if (r.err) {
          // EOF is the normal end of a packet; any other error is kept for DeferConn after the
          // loop.
          if (!Is(r.err, errors::EOF_)) err = r.err;
          break;
        }
      }
      buf.resize(n);
      // The id is copied out of buf before buf is moved away, so the order of the two calls
      // matters.
      if (auto id = AssocIdOf(self->opt_->version, buf)) self->Deliver(*id, std::move(buf));
      self->DeferConn(conn, err);
      stream->CancelRead(0);
    });
  }
}

// Opens a stream for one TCP request and writes the Connect command on it ahead of the caller's
// data. Version 5 returns right after that write; version 4 has a response to check, either here
// or later through the early connection. Once Count has succeeded, each way out has to give the
// place back.
Result<net::ConnPtr> ClientImpl::DialContext(const ContextPtr& ctx, const constant::Metadata& m) {
  auto c = GetConn(ctx);
  if (!c) return c.error();
  quic::ConnectionPtr conn = *c;
  if (!Count()) return ErrTooManyOpenStreams;
  auto addr = NewAddress(m);
  if (!addr) {
    // No stream was opened for this request, so there is no close to wait for and the place is
    // freed without the delay.
    ReleaseNow(conn);
    return addr.error();
  }
  Bytes b;
  if (opt_->version == 4) {
    v4::AppendConnect(b, {std::move(*addr)});
  } else {
    v5::AppendConnect(b, {std::move(*addr)});
  }
  auto s = conn->OpenStream();
  if (!s) {
    // The stream never opened: its count goes back at once.
    ReleaseNow(conn);
    DeferConn(conn, s.error());
    return s.error();
  }
  auto self = shared_from_this();
  // From here on the place is given back through this callback, so the failures below close sc and
  // do not call ReleaseNow themselves.
  auto sc = std::make_shared<QuicStreamConn>(*s, conn->LocalAddr(), conn->RemoteAddr(),
                                             [self, conn] { self->DelayedRelease(conn); });
  auto w = sc->Write(b);
  if (w.err) {
    sc->Close();
    DeferConn(conn, w.err);
    return w.err;
  }
  if (opt_->version == 5) return net::ConnPtr(sc);

  auto timeout = opt_->request_timeout;
  // Reads the version 4 response under the request time-out; a time-out of zero sets no deadline.
  // It holds sc by shared pointer because it may run after DialContext has returned.
  auto check = [sc, timeout]() -> Error {
    if (timeout > Duration::zero()) sc->SetReadDeadline(After(timeout));
    ConnReader r(*sc);
    auto resp = v4::ReadResponse(r);
    if (!resp) {
      sc->Close();
      return resp.error();
    }
    if (!resp->Succeeded()) {
      sc->Close();
      return ErrConnectFailed;
    }
    // The deadline was meant for the response alone; left in place it would cut off the caller's
    // later reads.
    sc->SetReadDeadline(kNoDeadline);
    return {};
  };
  // With fast_open the dial returns without waiting for the response, so a refusal shows up on the
  // returned connection and not as a dial error.
  if (opt_->fast_open) return net::ConnPtr(net::NewEarlyConn(sc, check));
  if (Error e = check()) return e;
  return net::ConnPtr(sc);
}

// Creates an association under a free id and returns its packet connection. Nothing is sent to the
// server at this point.
Result<net::PacketConnPtr> ClientImpl::ListenPacket(const ContextPtr& ctx) {
  auto c = GetConn(ctx);
  if (!c) return c.error();
  if (!Count()) return ErrTooManyOpenStreams;
  auto assoc = std::make_shared<Association>();
  uint32_t id = 0;
  {
    std::lock_guard lock(assoc_mu_);
    for (;;) {
      // Version 5 ids are 16 bits, 65535 never drawn.
      id = opt_->version == 4 ? RandomU32() : RandomU32() % 65535;
      // emplace leaves an existing entry alone and reports false, so an id in use leads to another
      // draw. The lock covers the whole loop, so the test and the insertion are one step.
      if (assocs_.emplace(id, assoc).second) break;
    }
  }
  return net::PacketConnPtr(
      std::make_shared<ClientPacketConn>(shared_from_this(), *c, id, std::move(assoc)));
}

// Closes the given connection, or the current one when conn is null, and ends the associations'
// queues. conn_ is cleared only if it is the connection being closed, so a late error from an
// older one does not discard its successor.
void ClientImpl::ForceClose(quic::ConnectionPtr conn, const Error& err) {
  std::unordered_map<uint32_t, std::shared_ptr<Association>> assocs;
  {
    std::lock_guard lock(conn_mu_);
    if (!conn) conn = conn_;
    if (conn && conn == conn_) conn_.reset();
    if (conn) conn->CloseWithError(kCodeForceClose, err ? err.Text() : std::string());
    std::lock_guard alock(assoc_mu_);
    assocs.swap(assocs_);
  }
  // The map was swapped out under the lock, so the queues are closed with neither mutex held.
  for (auto& [id, a] : assocs) a->queue.Close();
}

// The handle the pool and every connection hold; its end closes the client.
class ClientHandle final : public Client, public std::enable_shared_from_this<ClientHandle> {
 public:
  explicit ClientHandle(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {
    log::Debugln("New TuicV%d Client at %p", impl_->opt_->version, static_cast<const void*>(this));
  }
  // Runs when the last holder lets go, and closes the connection whatever the count says. That
  // also ends the receive loops, whose waits fail once the connection is closed, and with them
  // their hold on ClientImpl.
  ~ClientHandle() override {
    log::Debugln("Close TuicV%d Client at %p", impl_->opt_->version,
                 static_cast<const void*>(this));
    impl_->ForceClose(nullptr, ErrClientClosed);
  }
  // The gentle close: open streams and associations may finish first, unlike in the destructor.
  void Close() override { impl_->Close(); }
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, const constant::Metadata& m) override {
    auto c = impl_->DialContext(ctx, m);
    if (!c) return c.error();
    // The returned connection holds this handle, so a client dropped by its other holders lives on
    // until its connections are gone.
    return net::NewRefConn(*c, shared_from_this());
  }
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx,
                                          const constant::Metadata&) override {
    auto c = impl_->ListenPacket(ctx);
    if (!c) return c.error();
    return net::PacketConnPtr(net::packet::NewRefPacketConn(*c, shared_from_this()));
  }
  TimePoint LastVisited() const override { return impl_->last_visited_.load(); }
  void SetLastVisited(TimePoint t) override { impl_->last_visited_.store(t); }
  int64_t OpenStreams() const override { return impl_->open_streams_.load(); }

 private:
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace

// Nothing is dialled here; the first DialContext or ListenPacket does that. Both objects must be
// owned by shared pointers, because their methods call shared_from_this.
ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dial) {
  return std::make_shared<ClientHandle>(
      std::make_shared<ClientImpl>(std::move(option), udp, std::move(dial)));
}

}  // namespace torvane::transport::tuic
