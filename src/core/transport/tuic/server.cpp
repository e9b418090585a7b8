/*
 * Serves TUIC over QUIC: four tasks per connection feed its streams, its datagrams and an
 * authentication timer into up to two version handlers. The first byte of a stream or datagram
 * selects the handler, which then parses the command. A request is parsed first and held until the
 * handler's single decision, taken by an authentication command, the timer or the end of the
 * connection, whichever comes first. Accepted requests go to the callbacks in ServerOption, and
 * UDP answers return through the packet object, which keeps its handler alive.
 */
#include "core/transport/tuic/server.h"

#include <openssl/crypto.h>

#include <mutex>
#include <unordered_map>

#include "core/common/encoding/format.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/common/utils/uuid.h"
#include "core/transport/tuic/packet_conn.h"

namespace torvane::transport::tuic {

namespace {

// The first command of a stream must arrive within this; the stream is dropped otherwise.
constexpr Duration kFirstCommandTimeout = seconds(30);

class Handler;

// A stream whose writes wait until Open (the version 4 Response is written first).
class GatedConn final : public net::ConnWrapper {
 public:
  explicit GatedConn(net::ConnPtr c) : ConnWrapper(std::move(c)) {}
  void Open() { open_.Fire(); }
  // Blocks the calling task until Open. HandleStream opens the gate only after handle_tcp has
  // returned, so a callback that writes before returning would wait forever; it has to write from
  // another task.
  net::IoResult Write(std::span<const uint8_t> p) override {
    open_.Wait();
    return inner_->Write(p);
  }
  bool ReaderReplaceable() const override { return true; }  // reads pass straight through
  // Once the gate is open the wrapper adds nothing and may be bypassed. Bypassing it earlier could
  // put the target's bytes ahead of the Response.
  bool WriterReplaceable() const override { return open_.Fired(); }
  bool WriterPossiblyReplaceable() const override { return !open_.Fired(); }

 private:
  Signal open_;
};

// One UDP packet on its way to handle_udp, with what is needed to answer it. The flag is shared by
// the packets of one association, so ending that association stops their answers and leaves other
// associations alone.
class Packet final : public ServerPacket {
 public:
  Packet(std::shared_ptr<Handler> h, UdpRelayMode mode, uint32_t assoc_id,
         std::shared_ptr<std::atomic<bool>> write_closed, Bytes data, net::Addr src)
      : h_(std::move(h)),
        mode_(mode),
        assoc_id_(assoc_id),
        write_closed_(std::move(write_closed)),
        data_(std::move(data)),
        src_(std::move(src)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  // Swapping with an empty temporary releases the storage, which clear() need not do. Spans taken
  // from Data() before this call dangle afterwards.
  void Drop() override { Bytes().swap(data_); }
  net::Addr LocalAddr() const override { return src_; }
  net::Addr InAddr() const override;
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override;

 private:
  std::shared_ptr<Handler> h_;
  UdpRelayMode mode_;
  uint32_t assoc_id_;
  std::shared_ptr<std::atomic<bool>> write_closed_;
  Bytes data_;
  net::Addr src_;
};

// One protocol version on one connection. It must be owned by a shared_ptr, because ProcessPacket
// hands shared_from_this() to each packet it delivers.
class Handler final : public ServerHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(int version, std::shared_ptr<const ServerOption> opt, quic::ConnectionPtr conn)
      : version_(version),
        opt_(std::move(opt)),
        conn_(std::move(conn)),
        conn_uuid_(utils::NewFastUUIDV4().String()) {}

  bool AuthOk() const override { return auth_ok_.load(); }
  // True after a refusal as well; AuthOk tells which way the decision went.
  bool Decided() const { return auth_ch_.Fired(); }
  void HandleTimeout() override { Decide(false, kCodeAuthTimeout, "AuthenticationTimeout", true); }
  // Releases waiting requests as refused but leaves the connection open. The code and reason are
  // unused because close_on_refusal is false.
  void Abandon() override { Decide(false, 0, "", false); }
  Error HandleMessage(std::span<const uint8_t> datagram) override;
  Error HandleStream(std::shared_ptr<net::BufferedConn> conn) override;
  Error HandleUniStream(std::shared_ptr<net::BufferedConn> stream) override;

  const quic::ConnectionPtr& Conn() const { return conn_; }
  int Version() const { return version_; }
  long MaxRelaySize() const { return opt_->max_udp_relay_packet_size; }
  // Bounds the tasks ServeConn starts for undecided datagrams, while pending_ bounds the requests
  // blocked in WaitAuth. A waiting datagram counts in both.
  std::atomic<size_t> waiting_datagrams{0};

 private:
  // Takes the decision once; later calls change nothing. A correct token that arrives after the
  // time-out therefore cannot reopen the gate, and a time-out cannot undo a success.
  void Decide(bool ok, uint64_t code, std::string_view reason, bool close_on_refusal,
              std::string user = {}) {
    {
      std::lock_guard lock(decide_mu_);
      if (decided_) return;
      decided_ = true;
      // The close is issued before the signal fires, so requests released by a refusal find the
      // connection already closing with the right code.
      if (!ok && close_on_refusal) conn_->CloseWithError(code, reason);
      user_ = std::move(user);
      auth_ok_.store(ok);
    }
    auth_ch_.Fire();
  }
  // Waits for the decision; false when refused, or when too many requests wait already.
  bool WaitAuth() {
    if (!auth_ch_.Fired()) {
      // fetch_add returns the old count: with max_pending 256, the 256th waiter sees 255 and
      // waits, the 257th sees 256, takes its increment back and is refused.
      if (pending_.fetch_add(1) >= opt_->max_pending) {
        pending_.fetch_sub(1);
        return false;
      }
      auth_ch_.Wait();
      pending_.fetch_sub(1);
    }
    return auth_ok_.load();
  }
  Error Authenticate(Reader& r, uint8_t type);
  void ProcessPacket(UdpRelayMode mode, uint32_t assoc_id, uint16_t pkt_id, uint8_t frag_total,
                     uint8_t frag_id, Address addr, Bytes data);

  const int version_;
  const std::shared_ptr<const ServerOption> opt_;
  const quic::ConnectionPtr conn_;
  const std::string conn_uuid_;
  Signal auth_ch_;
  std::atomic<bool> auth_ok_{false};
  std::mutex decide_mu_;
  bool decided_ = false;
  std::string user_;  // written before auth_ch_ fires, read after
  std::atomic<size_t> pending_{0};
  std::mutex assoc_mu_;
  // One closed flag per association, created by its first accepted packet and removed by
  // Dissociate. Guarded by assoc_mu_.
  std::unordered_map<uint32_t, std::shared_ptr<std::atomic<bool>>> assocs_;
  v5::DeFragger defrag_;  // keyed by association and packet id

  friend class Packet;
};

net::Addr Packet::InAddr() const { return h_->Conn()->LocalAddr(); }

net::IoResult Packet::WriteBack(std::span<const uint8_t> b, const net::Addr& addr) {
  // After a Dissociate, packets still held by the UDP callback can no longer answer: they report 0
  // bytes and NetClosing.
  if (write_closed_->load()) return {0, errors::NetClosing};
  return SendPacket(*h_->Conn(), h_->Version(), mode_, assoc_id_, b, addr, h_->MaxRelaySize());
}

Error Handler::Authenticate(Reader& r, uint8_t type) {
  if (version_ == 4) {
    auto a = v4::ReadAuthenticateWithHead({4, type}, r);
    if (!a) return a.error();
    // Every token is compared in full, whichever matches, so timing tells nothing.
    int match = 0;
    // CRYPTO_memcmp returns 0 on equality and == binds tighter than |=, so a matching token
    // contributes 1. The loop has no early exit for that reason.
    for (const v4::Token& t : opt_->tokens)
      match |= CRYPTO_memcmp(t.data(), a->tkn.data(), t.size()) == 0;
    Decide(match != 0, kCodeAuthFailed, "AuthenticationFailed", true);
    return {};
  }
  auto a = v5::ReadAuthenticateWithHead({5, type}, r);
  if (!a) return a.error();
  auto it = opt_->users.find(a->uuid);
  if (it == opt_->users.end()) {
    Decide(false, kCodeAuthFailed, "AuthenticationFailed", true);
    return {};
  }
  // Blocking here is possible because ServeConn runs each unidirectional stream in its own task;
  // the accept loop goes on meanwhile.
  conn_->HandshakeComplete()->Wait();  // an early connection's exporter needs the handshake
  auto want = v5::GenToken(*conn_, a->uuid, it->second);
  if (!want) return want.error();  // the time-out decides then
  bool ok = CRYPTO_memcmp(want->data(), a->token.data(), want->size()) == 0;
  utils::UUID u;
  if (ok) u.bytes = a->uuid;
  Decide(ok, kCodeAuthFailed, "AuthenticationFailed", true, u.String());
  return {};
}

Error Handler::HandleUniStream(std::shared_ptr<net::BufferedConn> stream) {
  ConnReader r(*stream);
  // The version byte was only peeked when the handler was chosen, so it is read again here:
  // head[0] is the version, head[1] the command type.
  uint8_t head[2];
  if (Error e = r.ReadFull(head)) return e;
  switch (head[1]) {
    case kAuthenticate: return Authenticate(r, head[1]);
    case kPacket:
      if (version_ == 4) {
        auto p = v4::ReadPacketWithHead({4, head[1]}, r);
        if (!p) return p.error();
        // Version 4 carries no fragment fields here; 0, 1, 0 stands for a single whole packet, and
        // ProcessPacket uses these values for version 5 only.
        ProcessPacket(UdpRelayMode::kQuic, p->assoc_id, 0, 1, 0, std::move(p->addr),
                      std::move(p->data));
      } else {
        auto p = v5::ReadPacketWithHead({5, head[1]}, r);
        if (!p) return p.error();
        ProcessPacket(UdpRelayMode::kQuic, p->assoc_id, p->pkt_id, p->frag_total, p->frag_id,
                      std::move(p->addr), std::move(p->data));
      }
      return {};
    case kDissociate: {
      uint32_t id = 0;
      if (version_ == 4) {
        auto d = v4::ReadDissociateWithHead({4, head[1]}, r);
        if (!d) return d.error();
        id = d->assoc_id;
      } else {
        auto d = v5::ReadDissociateWithHead({5, head[1]}, r);
        if (!d) return d.error();
        id = d->assoc_id;
      }
      std::shared_ptr<std::atomic<bool>> flag;
      {
        std::lock_guard lock(assoc_mu_);
        auto it = assocs_.find(id);
        if (it != assocs_.end()) {
          flag = it->second;
          // Erasing the entry lets a later packet with the same id start a new association with a
          // fresh flag, while older packets keep the flag that is set below.
          assocs_.erase(it);
        }
      }
      if (flag) flag->store(true);
      return {};
    }
    default: return {};  // Heartbeat and unknown commands are ignored
  }
}

Error Handler::HandleMessage(std::span<const uint8_t> datagram) {
  BytesReader r(datagram);
  if (version_ == 4) {
    auto p = v4::ReadPacket(r);
    if (!p) return p.error();
    ProcessPacket(UdpRelayMode::kNative, p->assoc_id, 0, 1, 0, std::move(p->addr),
                  std::move(p->data));
    return {};
  }
  auto h = v5::ReadCommandHead(r);
  if (!h) return h.error();
  if (h->type != kPacket) return {};  // Heartbeat and others: nothing to do
  auto p = v5::ReadPacketWithHead(*h, r);
  if (!p) return p.error();
  ProcessPacket(UdpRelayMode::kNative, p->assoc_id, p->pkt_id, p->frag_total, p->frag_id,
                std::move(p->addr), std::move(p->data));
  return {};
}

void Handler::ProcessPacket(UdpRelayMode mode, uint32_t assoc_id, uint16_t pkt_id,
                            uint8_t frag_total, uint8_t frag_id, Address addr, Bytes data) {
  // Waiting comes before any association or fragment state is touched, so refused packets leave
  // nothing behind in either.
  if (!WaitAuth()) return;
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(assoc_mu_);
    auto& f = assocs_[assoc_id];
    if (!f) f = std::make_shared<std::atomic<bool>>(false);
    flag = f;
  }
  // A Dissociate may have set the flag between the release of the lock and this point.
  if (flag->load()) return;
  if (version_ == 5) {
    v5::Packet p{static_cast<uint16_t>(assoc_id),
                 pkt_id,
                 frag_total,
                 frag_id,
                 std::move(addr),
                 std::move(data)};
    // The key puts the association above the 16-bit packet id: association 3 with packet 5 gives 3
    // * 65536 + 5 = 196613. Until a packet is complete nothing is returned, and the fragment's
    // task simply ends.
    auto whole = defrag_.Feed(std::move(p), assoc_id << 16 | pkt_id);
    if (!whole) return;
    addr = std::move(whole->addr);
    data = std::move(whole->data);
  }
  // The source name joins the connection's UUID and the association id, so association 7 of two
  // connections yields two different sources even behind one remote address.
  net::Addr src("tuic", Format("tuic-%s-%d", conn_uuid_, assoc_id), conn_->RemoteAddr().AddrPort());
  socks5::Addr dest = addr.SocksAddr();
  auto pkt = std::make_shared<Packet>(shared_from_this(), mode, assoc_id, std::move(flag),
                                      std::move(data), std::move(src));
  // user_ is read without a lock: WaitAuth returned true, so it was written before the signal
  // fired and does not change again.
  if (opt_->handle_udp) opt_->handle_udp(dest, std::move(pkt), user_);
}

Error Handler::HandleStream(std::shared_ptr<net::BufferedConn> conn) {
  ConnReader r(*conn);
  Address addr;
  if (version_ == 4) {
    auto c = v4::ReadConnect(r);
    if (!c) return c.error();
    addr = std::move(c->addr);
  } else {
    auto c = v5::ReadConnect(r);
    if (!c) return c.error();
    addr = std::move(c->addr);
  }
  // Peeked set a deadline for the first command only. It is lifted once the request is parsed, or
  // it would cut off the relay that follows.
  conn->SetReadDeadline(kNoDeadline);
  if (!WaitAuth()) return conn->Close();
  if (version_ == 5) {
    Error err = opt_->handle_tcp ? opt_->handle_tcp(conn, addr.SocksAddr(), user_)
                                 : Error::New("tuic: no TCP handler");
    if (err) conn->Close();
    return err;
  }
  // The hand-off relays in a task of its own: its first write waits until the Response is out,
  // so the answer always comes before the target's bytes.
  auto gated = std::make_shared<GatedConn>(conn);
  // A failure is not returned at once: the client still gets a Response saying so, and the stream
  // is closed afterwards.
  Error err = opt_->handle_tcp ? opt_->handle_tcp(gated, addr.SocksAddr(), user_)
                               : Error::New("tuic: no TCP handler");
  Bytes b;
  v4::AppendResponse(b, {err ? v4::kReplyFailed : v4::kReplySucceeded});
  auto w = conn->Write(b);
  // Opened even when the callback or the Response failed, so that a relay task blocked in Write
  // wakes up; the close below then ends the stream.
  gated->Open();
  if (w.err || err) conn->Close();
  return w.err;
}

struct Front {
  std::shared_ptr<const ServerOption> opt;
  quic::ConnectionPtr conn;
  std::shared_ptr<Handler> v4, v5;

  // The members share their names with the namespaces, but a name before :: is looked up only as a
  // namespace or type, so v4::kVersion is the constant. A version that is not enabled yields its
  // null handler, just like an unknown byte.
  std::shared_ptr<Handler> For(uint8_t first) const {
    if (first == v4::kVersion) return v4;
    if (first == v5::kVersion) return v5;
    return nullptr;
  }
  void AbandonAll() const {
    if (v4) v4->Abandon();
    if (v5) v5->Abandon();
  }
  void OnTimer() const {
    // Success with either version keeps the connection. Only when neither succeeded does
    // HandleTimeout close it; the first handler's close carries the code.
    bool any = (v4 && v4->AuthOk()) || (v5 && v5->AuthOk());
    for (const auto& h : {v4, v5}) {
      if (!h) continue;
      if (!any) {
        h->HandleTimeout();
      } else if (!h->AuthOk()) {
        // Authenticated with the other version: requests of this one are refused, the
        // connection stays.
        h->Abandon();
      }
    }
  }
};

// The stream with its first byte peeked; nullptr (the stream closed) when it has none.
std::shared_ptr<net::BufferedConn> Peeked(const quic::ConnectionPtr& conn, quic::StreamPtr s,
                                          uint8_t& first) {
  auto sc = std::make_shared<QuicStreamConn>(std::move(s), conn->LocalAddr(), conn->RemoteAddr());
  sc->SetReadDeadline(After(kFirstCommandTimeout));
  auto bc =
      std::make_shared<net::BufferedConn>(sc, std::make_shared<net::BufferedReader>(sc), true);
  // Peeking leaves the byte in the buffer, so the handler still reads the command from its start.
  auto pk = bc->Peek(1);
  if (pk.bytes.empty()) {
    sc->Close();
    return nullptr;
  }
  first = pk.bytes[0];
  return bc;
}

}  // namespace

// The handler has no timer of its own. Without a successful or failed authentication, its owner
// must call HandleTimeout or Abandon, or waiting requests stay blocked.
ServerHandlerPtr NewServerHandler(int version, std::shared_ptr<const ServerOption> opt,
                                  quic::ConnectionPtr conn) {
  return std::make_shared<Handler>(version, std::move(opt), std::move(conn));
}

void ServeConn(std::shared_ptr<const ServerOption> opt, quic::ConnectionPtr conn) {
  auto f = std::make_shared<Front>();
  f->opt = opt;
  f->conn = conn;
  if (!opt->tokens.empty()) f->v4 = std::make_shared<Handler>(4, opt, conn);
  if (!opt->users.empty()) f->v5 = std::make_shared<Handler>(5, opt, conn);

  // Each task captures the Front by value, which keeps the handlers and the connection alive until
  // the last task ends.
  StartTask("tuic-auth-timer", [f] {
    // The time-out counts from the end of the handshake.
    f->conn->HandshakeComplete()->Wait();
    if (f->opt->on_handshake) f->opt->on_handshake(f->conn);
    auto ctx = f->conn->Context();
    if (ctx->Done()->WaitFor(f->opt->authentication_timeout)) {
      f->AbandonAll();
      return;
    }
    f->OnTimer();
    // Requests still waiting when the connection ends are refused.
    ctx->Done()->Wait();
    f->AbandonAll();
  });
  StartTask("tuic-streams", [f] {
    for (;;) {
      auto s = f->conn->AcceptStream(f->conn->Context());
      if (!s) break;
      // One task per stream, since HandleStream may block on the first bytes or on the decision
      // and must not hold up the accept loop.
      StartTask("tuic-stream", [f, s = *s] {
        uint8_t first = 0;
        auto bc = Peeked(f->conn, s, first);
        if (!bc) return;
        auto h = f->For(first);
        if (!h) {
          // A version no handler serves: the stream is stopped and closed.
          bc->Close();
          return;
        }
        // Without an error the stream is left open, because a relay started by the callback may
        // still be using it.
        if (h->HandleStream(bc)) bc->Close();
      });
    }
    // No more streams can come, so requests waiting for a decision are let go instead of holding
    // their tasks.
    f->AbandonAll();
  });
  StartTask("tuic-uni-streams", [f] {
    for (;;) {
      auto s = f->conn->AcceptUniStream(f->conn->Context());
      if (!s) break;
      StartTask("tuic-uni-stream", [f, s = *s] {
        uint8_t first = 0;
        auto bc = Peeked(f->conn, s, first);
        if (!bc) return;
        // Authentication commands arrive this way too, so a packet stream waiting for the decision
        // must not block the streams behind it.
        if (auto h = f->For(first)) h->HandleUniStream(bc);
        bc->Close();
      });
    }
  });
  StartTask("tuic-datagrams", [f] {
    for (;;) {
      auto d = f->conn->ReceiveDatagram(f->conn->Context());
      if (!d) break;
      if (d->empty()) continue;
      auto h = f->For((*d)[0]);
      if (!h) continue;
      // Handled in the receive loop itself, so handle_udp runs here and a slow callback delays the
      // datagrams that follow.
      if (h->Decided()) {
        h->HandleMessage(*d);  // decided: nothing waits, no task needed
        continue;
      }
      if (h->waiting_datagrams.fetch_add(1) >= f->opt->max_pending) {
        h->waiting_datagrams.fetch_sub(1);
        continue;  // dropped, as UDP may be
      }
      StartTask("tuic-datagram", [h, d = std::move(*d)] {
        h->HandleMessage(d);
        h->waiting_datagrams.fetch_sub(1);
      });
    }
  });
}

void Serve(std::shared_ptr<const ServerOption> opt, quic::ListenerPtr ln) {
  for (;;) {
    auto c = ln->Accept(Background());
    if (!c) return;
    ServeConn(opt, *c);
  }
}

}  // namespace torvane::transport::tuic
