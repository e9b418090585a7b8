/*
 * Carries multiplexed streams over KCP sessions, for both the dialling and the accepting end. A
 * client stream runs through smux, an optional compression layer and a KCP session to its own
 * socket; the server sorts one socket's datagrams by peer address into sessions and runs an accept
 * loop for each. Both ends complete and check their own copy of the settings before any session is
 * built. Client sessions are shared by reference, and the last holder closes them, unless the
 * scavenger does so at a deadline. Where both client locks are needed, conn_mu_ is taken before
 * the scavenger's mu.
 */
#include "core/transport/kcp/kcptun.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>

#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"
#include "core/transport/gost/gost.h"
#include "core/transport/kcp/session.h"
#include "core/transport/kcp/snappy.h"

namespace torvane::transport::kcp {

namespace {

std::mutex g_key_mu;
// The reference may be used only under g_key_mu. A function-local static is built at first use, so
// static initialisers elsewhere can already call the accessors.
std::string& KeyRef() {
  static std::string key = "plum kettle 42";
  return key;
}

struct Preset {
  const char* mode;
  int nodelay, interval, resend, nc;
};
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};

// Empty or zero means unset, so a caller cannot ask for a real zero here: DataShard 0 becomes 10.
// A negative number passes through, and a negative shard count thereby switches error correction
// off.
void Fill(std::string& v, const char* d) {
  if (v.empty()) v = d;
}
void Fill(int& v, int d) {
  if (v == 0) v = d;
}

}  // namespace

std::string DefaultKey() {
  std::lock_guard lock(g_key_mu);
  return KeyRef();
}

void SetDefaultKey(std::string key) {
  std::lock_guard lock(g_key_mu);
  KeyRef() = std::move(key);
}

void Config::FillDefaults() {
  // The default key is copied now, so a later SetDefaultKey does not reach a configuration already
  // filled.
  if (Key.empty()) Key = DefaultKey();
  Fill(Crypt, "aes");
  Fill(Mode, "fast");
  Fill(Conn, 1);
  Fill(ScavengeTTL, 600);
  Fill(MTU, 1350);
  Fill(SndWnd, 128);
  Fill(RcvWnd, 512);
  Fill(DataShard, 10);
  Fill(ParityShard, 3);
  Fill(Interval, 50);
  Fill(SockBuf, 4194304);
  Fill(SmuxVer, 1);
  Fill(SmuxBuf, 4194304);
  Fill(FrameSize, 8192);
  Fill(StreamBuf, 2097152);
  Fill(KeepAlive, 10);
  // A preset overwrites all four values, even ones the caller set. With a mode outside the table
  // the caller's values stay, and Interval keeps the 50 filled in above if it was unset.
  for (const Preset& p : kPresets) {
    if (Mode != p.mode) continue;
    NoDelay = p.nodelay;
    Interval = p.interval;
    Resend = p.resend;
    NoCongestion = p.nc;
  }
  // Only values that are too high are corrected; a negative version stays for Check to refuse.
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", SmuxVer);
    SmuxVer = 2;
  }
  // This only warns. With AutoExpire 300 and ScavengeTTL 600 a session is replaced after 300 s but
  // may live until 900 s, so up to three generations can overlap.
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln(
        "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use "
        "bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
  static const char* const kCiphers[] = {"null",    "none",    "tea",        "xtea",    "xor",
                                         "3des",    "cast5",   "salsa20",    "twofish", "blowfish",
                                         "aes-128", "aes-192", "aes-128-gcm"};
  bool known = false;
  for (const char* c : kCiphers) known = known || Crypt == c;
  // An unlisted name becomes "aes" without an error, which is also why "aes" itself needs no
  // entry.
  if (!known) Crypt = "aes";
}

void Config::FillServerDefaults() {
  // The windows must be set first: FillDefaults would put 128 and 512 there, and Fill leaves a
  // value that is not zero alone.
  Fill(SndWnd, 1024);
  Fill(RcvWnd, 1024);
  FillDefaults();
}

Result<BlockCryptPtr> Config::NewBlock() const { return NewBlockCrypt(Crypt, DeriveKey(Key)); }

mux::SmuxConfig SmuxSettings(const Config& c) {
  mux::SmuxConfig m;
  m.keep_alive_interval = std::chrono::seconds(c.KeepAlive);
  // An interval of 10 s or 29 s gives 30 s, while 30 s gives 90 s. The 64-bit factor keeps the
  // product from overflowing int.
  m.keep_alive_timeout =
      c.KeepAlive >= 30 ? std::chrono::seconds(3 * int64_t{c.KeepAlive}) : std::chrono::seconds(30);
  // These casts rely on Check having refused zero and negative sizes; a negative one would turn
  // into a huge unsigned value.
  m.max_frame = static_cast<size_t>(c.FrameSize);
  m.receive_buffer = static_cast<size_t>(c.SmuxBuf);
  m.stream_buffer = static_cast<uint32_t>(c.StreamBuf);
  return m;
}

namespace {

// Settings no session can be built from.
Error Check(const Config& f) {
  if (f.SmuxVer != 1 && f.SmuxVer != 2)
    return Errorf("kcptun: smux version %d is not supported", f.SmuxVer);
  // The range matches the 16-bit numconn_, and the lower bound keeps the slot choice in OpenStream
  // from dividing by zero.
  if (f.Conn < 1 || f.Conn > 65535) return Errorf("kcptun: conn %d is out of range", f.Conn);
  if (f.MTU < 64 || f.MTU > 65535) return Errorf("kcptun: mtu %d is out of range", f.MTU);
  // The sum matters only when both counts are positive, since otherwise no error correction is
  // used.
  if (f.DataShard > 0 && f.ParityShard > 0 && f.DataShard + f.ParityShard > 256)
    return Errorf("kcptun: %d data and %d parity shards are more than 256", f.DataShard,
                  f.ParityShard);
  // What the multiplexer checks of its configuration.
  if (f.KeepAlive <= 0) return Error::New("smux: keep-alive interval must be positive");
  if (f.FrameSize <= 0) return Error::New("smux: max frame size must be positive");
  if (f.FrameSize > 65535) return Error::New("smux: max frame size must not be larger than 65535");
  if (f.SmuxBuf <= 0) return Error::New("smux: max receive buffer must be positive");
  if (f.StreamBuf <= 0) return Error::New("smux: max stream buffer must be positive");
  if (f.StreamBuf > f.SmuxBuf)
    return Error::New("smux: max stream buffer must not be larger than max receive buffer");
  return Error();
}

// The conversation number is left to the caller: a client draws a random one, a server takes the
// one in the peer's packet. The error-correction counters and the parity check are also set only
// by the server.
SessionOptions Options(const Config& c, const BlockCryptPtr& block) {
  SessionOptions o;
  o.crypt = block;
  o.data_shards = c.DataShard;
  o.parity_shards = c.ParityShard;
  o.mtu = c.MTU;
  o.nodelay = c.NoDelay;
  o.interval = c.Interval;
  o.resend = c.Resend;
  o.nc = c.NoCongestion;
  o.snd_wnd = c.SndWnd;
  o.rcv_wnd = c.RcvWnd;
  o.ack_nodelay = c.AckNodelay;
  o.rate_limit = c.RateLimit;
  return o;
}

// Tuning is best effort: the results of setsockopt are ignored, so a refused option does not stop
// the tunnel.
void SetSocket(const net::PacketConnPtr& pc, const Config& c) {
  pc->WithSystemFd([&c](int fd) {
    const int buf = c.SockBuf;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (c.DSCP > 0) {
      // DSCP fills the upper six bits of the traffic class byte, so 46 becomes 184. Both address
      // families are tried because the socket's own is not looked up.
      const int tos = c.DSCP << 2;
      setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
      setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
  });
}

// Little-endian: the bytes 1, 2, 0, 0 give 513. The caller must have made sure that four bytes are
// there.
uint32_t SegConv32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The multiplexer goes first, so that anything its closing still writes finds the KCP session
// open. Sweep may have closed both already; a repeated Session::Close returns at once.
Client::Hold::~Hold() {
  mux->Close();
  kcp->Close();
}

namespace {

// A stream of a client session; it holds the session while it lives.
class HeldStream final : public net::Conn {
 public:
  HeldStream(net::ConnPtr s, std::shared_ptr<void> hold)
      : s_(std::move(s)), hold_(std::move(hold)) {}
  net::IoResult Read(std::span<uint8_t> p) override { return s_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return s_->Write(p); }
  // Closing ends only this stream. The share in the session is given up when the object is
  // destroyed.
  Error Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }
  // A relay that ends one direction sends the stream's FIN and keeps reading the reply.
  bool CanCloseWrite() const override { return s_->CanCloseWrite(); }
  Error CloseWrite() override { return s_->CloseWrite(); }

 private:
  net::ConnPtr s_;
  // Hold is private to Client, so the pointer is type-erased; releasing the last copy still runs
  // ~Hold.
  std::shared_ptr<void> hold_;
};

}  // namespace

// Shared by the client and the background task, so the task can finish after the client is gone.
// Its list holds sessions strongly: a replaced session without streams stays open until it ends or
// its deadline passes.
struct Client::Scavenger {
  struct Item {
    std::shared_ptr<Client::Hold> hold;
    TimePoint deadline;
  };
  std::mutex mu;
  CondVar cv;
  bool stop = false;
  bool started = false;
  std::vector<Item> items;

  // Drops the sessions that ended and closes the ones past their deadline.
  void Sweep() {
    // Expired sessions are collected under the lock but closed after it, because Session::Close
    // sends a last transmission and waits for its tasks.
    std::vector<Item> due;
    {
      std::lock_guard lock(mu);
      const TimePoint now = Now();
      std::erase_if(items, [&](Item& it) {
        if (it.hold->mux->IsClosed() || it.hold->kcp->Ended()) {
          log::Debugln("scavenger: session normally closed: %s",
                       it.hold->kcp->LocalAddr().String());
          return true;
        }
        if (now >= it.deadline) {
          due.push_back(it);
          return true;
        }
        return false;
      });
    }
    // The deadline is hard: streams still open on the session end with it.
    for (Item& it : due) {
      log::Debugln("scavenger: session closed due to ttl: %s", it.hold->kcp->LocalAddr().String());
      it.hold->mux->Close();
      it.hold->kcp->Close();
    }
  }

  void Run() {
    std::unique_lock lock(mu);
    while (!stop) {
      // The wait has no predicate, so a spurious wake-up merely sweeps early. Sessions are closed
      // up to about 5 s after their deadline.
      cv.wait_for(lock, std::chrono::seconds(5));
      if (stop) break;
      // Sweep locks mu itself, and std::mutex cannot be locked twice by one thread.
      lock.unlock();
      Sweep();
      lock.lock();
    }
  }
};

Result<std::shared_ptr<Client>> Client::New(const Config& config) {
  auto c = std::make_shared<Client>();
  c->config_ = config;
  // Defaults come before Check, which refuses the zeros that stand for unset fields.
  c->config_.FillDefaults();
  if (Error e = Check(c->config_)) return e;
  auto block = c->config_.NewBlock();
  if (!block.ok()) return block.error();
  c->block_ = *block;
  c->numconn_ = static_cast<uint16_t>(c->config_.Conn);
  // The slots start empty; OpenStream dials a session when a slot's turn comes.
  c->muxes_.resize(c->numconn_);
  c->scavenger_ = std::make_shared<Scavenger>();
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  // When New fails early, the destructor gets here before a scavenger was made.
  if (!scavenger_) return;
  std::lock_guard lock(scavenger_->mu);
  // Stopping is final: OpenStream does not start the task again once this is set.
  scavenger_->stop = true;
  scavenger_->cv.notify_all();
}

size_t Client::Sessions() {
  std::lock_guard lock(conn_mu_);
  size_t n = 0;
  // Only slots are counted, not replaced sessions that a stream or the scavenger still holds.
  for (auto& s : muxes_) n += s.hold && !s.hold->mux->IsClosed() ? 1 : 0;
  return n;
}

Result<Client::Slot> Client::CreateConn(const ContextPtr& ctx, const DialFn& dial) {
  auto d = dial(ctx);
  if (!d.ok()) return d.error();
  SetSocket(d->first, config_);
  SessionOptions o = Options(config_, block_);
  // A fresh conversation number lets the server tell a restarted client from the old session at
  // the same address.
  RAND_bytes(reinterpret_cast<uint8_t*>(&o.conv), sizeof o.conv);
  // The session owns the socket from here and closes it if building fails, so the error path has
  // nothing to release.
  auto session = Session::New(d->first, d->second, o);
  if (!session.ok()) return session.error();
  net::ConnPtr carrier = *session;
  // Both ends must agree on NoComp, because nothing here negotiates it.
  if (!config_.NoComp) carrier = std::make_shared<CompStream>(carrier);
  auto m = mux::NewSmuxSession(carrier, true, config_.SmuxVer, SmuxSettings(config_));
  // No Hold exists yet that would close the session, so this path does it.
  if (!m.ok()) {
    (*session)->Close();
    return m.error();
  }
  auto hold = std::make_shared<Hold>();
  hold->mux = *m;
  hold->kcp = *session;
  return Slot{hold, {}};
}

Result<net::ConnPtr> Client::OpenStream(const ContextPtr& ctx, const DialFn& dial) {
  const int expire = config_.AutoExpire;
  std::shared_ptr<Hold> h;
  {
    // The lock is kept during the dial, so two callers cannot both build a session for one slot.
    // Other callers wait meanwhile.
    std::lock_guard lock(conn_mu_);
    if (expire > 0) {
      std::lock_guard sl(scavenger_->mu);
      if (!scavenger_->stop && !scavenger_->started) {
        scavenger_->started = true;
        // The task holds the scavenger, not the client, and so does not keep the client alive.
        auto sc = scavenger_;
        StartTask("kcp-scavenger", [sc] { sc->Run(); });
      }
    }
    Slot& slot = muxes_[rr_ % numconn_];
    const bool renew = !slot.hold || slot.hold->mux->IsClosed() ||
                       !slot.hold->mux->CanTakeNewRequest() || slot.hold->kcp->Ended() ||
                       (expire > 0 && Now() > slot.expiry);
    // The old session is not closed here. Its streams, and the scavenger if expiry is on, keep it
    // until they let go.
    if (renew) {
      auto n = CreateConn(ctx, dial);
      if (!n.ok()) {
        // The slot is emptied and rr_ stays put, so the next call dials for the same slot again.
        slot = Slot{};
        return n.error();
      }
      slot = *n;
      slot.expiry = Now() + std::chrono::seconds(expire);
      if (expire > 0) {
        bool stopped = false;
        {
          std::lock_guard sl(scavenger_->mu);
          // The grace time starts at the expiry: AutoExpire 60 and ScavengeTTL 600 allow a session
          // 660 s in all.
          scavenger_->items.push_back(
              {slot.hold, slot.expiry + std::chrono::seconds(config_.ScavengeTTL)});
          stopped = scavenger_->stop;
        }
        // Without its task the list is swept here, so nothing waits on a stopped scavenger.
        if (stopped) scavenger_->Sweep();
      }
    }
    ++rr_;
    h = slot.hold;
  }
  // Opening happens outside conn_mu_, so a slow session does not hold up the others. The local
  // reference keeps the session alive if its slot is renewed meanwhile.
  auto s = h->mux->Open(ctx);
  if (!s.ok()) return s.error();
  return net::ConnPtr(std::make_shared<HeldStream>(*s, h));
}

Result<std::shared_ptr<Server>> Server::New(const Config& config, ServerOptions options) {
  auto s = std::make_shared<Server>();
  s->config_ = config;
  s->config_.FillServerDefaults();
  s->options_ = options;
  if (Error e = Check(s->config_)) return e;
  auto block = s->config_.NewBlock();
  if (!block.ok()) return block.error();
  s->block_ = *block;
  return s;
}

std::shared_ptr<Server::Front> Server::NewFront(net::PacketConnPtr pc, Handler handler) {
  // The front owns a reference to the server, while the server lists it weakly. Strong references
  // both ways would keep both alive for ever.
  auto f = std::make_shared<Front>(shared_from_this(), std::move(pc), std::move(handler));
  std::lock_guard lock(fronts_mu_);
  std::erase_if(fronts_, [](auto& w) { return w.expired(); });
  fronts_.push_back(f);
  return f;
}

size_t Server::Sessions() {
  std::lock_guard lock(fronts_mu_);
  size_t n = 0;
  for (auto& w : fronts_)
    if (auto f = w.lock()) n += f->Sessions();
  return n;
}

Error Server::Serve(net::PacketConnPtr pc, Handler handler) {
  SetSocket(pc, config_);
  auto front = NewFront(pc, std::move(handler));
  std::vector<uint8_t> buf(65536);
  for (;;) {
    net::Addr from;
    auto r = pc->ReadFrom(buf, from);
    if (r.err) {
      // Session tasks hold the front themselves, so returning alone would not end them.
      front->CloseAll();
      return r.err;
    }
    front->Input(from, std::span(buf).first(r.n));
  }
}

void Server::Front::Input(const net::Addr& from, std::span<uint8_t> datagram) {
  const Server& srv = *server_;
  const auto body = OpenDatagram(srv.block_, datagram);
  // Datagrams that fail the cipher's check are dropped before they can create a session.
  if (body.empty()) return;
  const bool fec = srv.config_.DataShard > 0 && srv.config_.ParityShard > 0;
  // The conversation of a data packet: the engine header's first word.
  std::optional<uint32_t> conv;
  std::span<const uint8_t> seg = body;
  bool data = true;
  if (fec) {
    // With error correction on, bytes 4 and 5 hold the shard type, low byte first. A parity shard
    // shows no conversation number, so it can feed an existing session but not start one.
    data = body.size() >= kFecHeader + 2 && (body[4] | body[5] << 8) == kFecData;
    seg = data ? body.subspan(kFecHeader + 2) : std::span<const uint8_t>();
  }
  // Only a full KCP header with a command from 81 to 84 counts as a conversation.
  if (data && seg.size() >= kOverhead && seg[4] >= 81 && seg[4] <= 84) conv = SegConv32(seg.data());
  const std::string key = from.String();
  std::shared_ptr<Session> s, replaced;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion, so no session can slip in after CloseAll has
    // emptied the map.
    if (closed_) return;
    auto it = sessions_.find(key);
    if (it != sessions_.end() && (!conv || it->second->Conv() == *conv)) {
      s = it->second;
    } else if (conv) {
      // A new conversation: a new session, replacing one of another conversation from the
      // same address (a client that started over).
      if (it != sessions_.end()) {
        replaced = it->second;
        sessions_.erase(it);
      }
      // The limit is tested after the old entry is removed: at 1024 of 1024 sessions a restarted
      // client still gets in, a new address does not.
      if (sessions_.size() >= srv.options_.max_sessions) return;
      SessionOptions o = Options(srv.config_, srv.block_);
      o.conv = *conv;
      o.fec_counters = srv.counters_;
      o.verify_parity = srv.options_.verify_parity;
      // The map holds the session and the session holds this callback, so a strong reference to
      // the front would form a cycle.
      std::weak_ptr<Front> weak = weak_from_this();
      auto n = Session::Accepted(pc_, from, o, [weak, key] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard l(self->mu_);
        auto f = self->sessions_.find(key);
        // By now the address may belong to a newer session. Only an ended one is removed, so a
        // replaced session cannot evict its successor.
        if (f != self->sessions_.end() && f->second->Ended()) self->sessions_.erase(f);
      });
      if (!n.ok()) return;
      s = *n;
      sessions_[key] = s;
      auto self = shared_from_this();
      if (Error e = TryStartTask("kcp-server-session", [self, s] { self->Run(s); })) {
        sessions_.erase(key);
        s.reset();
      }
    }
  }
  // Done without mu_, because Close ends in the callback above, which takes that lock.
  if (replaced) replaced->Close();
  if (s) s->Input(body);
}

void Server::Front::Run(std::shared_ptr<Session> kcp) {
  net::ConnPtr carrier = kcp;
  if (!server_->config_.NoComp) carrier = std::make_shared<CompStream>(carrier);
  // The client's first frame tells its smux version.
  auto m = mux::NewSmuxSession(carrier, false, 0, SmuxSettings(server_->config_));
  if (!m.ok()) {
    kcp->Close();
    return;
  }
  for (;;) {
    auto st = (*m)->Accept();
    if (!st.ok()) break;
    Handler h = handler_;
    net::ConnPtr c = *st;
    // TryStartTask returns an error when no task was started; then nobody would serve the stream,
    // so it is closed.
    if (TryStartTask("kcp-server-stream", [h, c] { h(c); })) c->Close();
  }
  (*m)->Close();
  // This also runs the close callback, which removes the session from the front's map.
  kcp->Close();
}

void Server::Front::CloseAll() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The map is emptied first, so that Close can run without mu_, which each session's callback
    // needs.
    all.swap(sessions_);
  }
  for (auto& [k, s] : all) s->Close();
}

size_t Server::Front::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace torvane::transport::kcp
