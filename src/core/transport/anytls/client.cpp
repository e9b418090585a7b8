/*
 * Opens proxied streams over a pool of authenticated TLS sessions. CreateProxy asks SessionClient
 * for a stream, which comes from an idle session or from a fresh dial, and writes the destination
 * to it. Two die hooks keep the pool current: a stream's hook puts its session back into the idle
 * map, and a session's hook removes it from both maps. The two mutexes are never held together,
 * and sessions are closed with neither held, because closing runs those hooks.
 */
#include "core/transport/anytls/client.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/runtime/task.h"
#include "core/transport/anytls/util.h"

namespace torvane::transport::anytls {

// ---------------------------------------------------------------- SessionClient

std::shared_ptr<SessionClient> SessionClient::New(const ContextPtr& ctx, DialOutFunc dial_out,
                                                  PaddingCellPtr padding, Duration check_interval,
                                                  Duration idle_timeout, int min_idle) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<SessionClient> c(new SessionClient());
  if (idle_timeout <= kIdleFloor) idle_timeout = kIdleDefault;
  if (check_interval <= kIdleFloor) check_interval = kIdleDefault;
  auto [die, cancel] = WithCancel(ctx);
  c->die_ = die;
  c->die_cancel_ = cancel;
  c->dial_out_ = std::move(dial_out);
  c->padding_ = std::move(padding);
  c->check_interval_ = check_interval;
  c->idle_timeout_ = idle_timeout;
  c->min_idle_ = min_idle;
  // The periodic task holds a weak pointer, so it does not keep the client alive.
  std::weak_ptr<SessionClient> weak = c;
  StartRoutine(c->die_, check_interval, [weak] {
    if (auto self = weak.lock()) self->IdleCleanupExpTime(Now() - self->idle_timeout_);
  });
  return c;
}

// By now the weak pointers in the hooks no longer lock, so the hooks leave the maps alone and the
// members' own destruction empties them.
SessionClient::~SessionClient() { Close(); }

Result<StreamPtr> SessionClient::CreateStream(const ContextPtr& ctx) {
  if (die_->Err()) return errors::ClosedPipe;
  // The session leaves the idle map while its stream lives, so it serves one stream at a time.
  SessionPtr s = GetIdleSession();
  if (!s) {
    auto made = CreateSession(ctx);
    if (!made.ok()) return Errorf("failed to create session: %w", made.error());
    s = *made;
  }
  auto stream = s->OpenStream();
  if (!stream.ok()) {
    // Closing runs the session's die hook, which takes it out of sessions_.
    s->Close();
    return Errorf("failed to create stream: %w", stream.error());
  }
  std::weak_ptr<SessionClient> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  (*stream)->SetDieHook([weak, ws] {
    auto self = weak.lock();
    auto sess = ws.lock();
    // A closing session also ends its streams, which lands here. It is already marked closed by
    // then, so it does not go back to the idle map.
    if (!sess || sess->IsClosed()) return;
    // Without a live client nobody would reuse the session. It is closed in a task of its own, so
    // the stream's closer does not wait for it.
    if (!self || self->die_->Err()) {
      (void)TryStartTask("anytls-close", [sess] { sess->Close(); });
      return;
    }
    self->ReturnToIdle(sess);
  });
  return stream;
}

void SessionClient::ReturnToIdle(const SessionPtr& s) {
  std::lock_guard lk(idle_mu_);
  s->idleSince = Now();
  // Inverting seq makes higher numbers sort first: ~2 is less than ~1. So begin() is the session
  // created last, whatever the order in which they went idle.
  idle_[~s->seq] = s;
}

SessionPtr SessionClient::GetIdleSession() {
  std::lock_guard lk(idle_mu_);
  if (idle_.empty()) return nullptr;
  SessionPtr s = std::move(idle_.begin()->second);
  idle_.erase(idle_.begin());
  return s;
}

Result<SessionPtr> SessionClient::CreateSession(const ContextPtr& ctx) {
  auto conn = dial_out_(ctx);
  if (!conn.ok()) return conn.error();
  SessionPtr s = Session::NewClient(*conn, padding_);
  s->seq = ++session_counter_;
  std::weak_ptr<SessionClient> weak = weak_from_this();
  const uint64_t seq = s->seq;
  // The hook captures the number and not the session, since a session owning a pointer to itself
  // would never be freed. It is set before Run so that an early end is noticed.
  s->SetDieHook([weak, seq] {
    auto self = weak.lock();
    if (!self) return;
    SessionPtr held_idle, held;  // released outside the locks
    {
      std::lock_guard lk(self->idle_mu_);
      // Either lookup may miss: a session in use is not in the idle map, and Close has already
      // emptied sessions_.
      if (auto it = self->idle_.find(~seq); it != self->idle_.end()) {
        held_idle = std::move(it->second);
        self->idle_.erase(it);
      }
    }
    {
      std::lock_guard lk(self->sessions_mu_);
      if (auto it = self->sessions_.find(seq); it != self->sessions_.end()) {
        held = std::move(it->second);
        self->sessions_.erase(it);
      }
    }
  });
  {
    std::lock_guard lk(sessions_mu_);
    // Registered before Run. Otherwise a session that died at once would run its hook first and
    // then be entered as a closed one.
    sessions_[seq] = s;
  }
  s->Run();
  return s;
}

void SessionClient::IdleCleanupExpTime(TimePoint expiry) {
  std::vector<SessionPtr> closing;
  {
    std::lock_guard lk(idle_mu_);
    int kept = 0;
    // Runs from the newest to the oldest, and fresh sessions count towards min_idle_ too. With
    // min_idle_ 1 and sessions 3, 2 and 1 all expired, 3 stays with its time restarted, and 2 and
    // 1 are closed.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->second->idleSince < expiry) {
        if (kept >= min_idle_) {
          closing.push_back(std::move(it->second));
          it = idle_.erase(it);
          continue;
        }
        it->second->idleSince = Now();
      }
      ++kept;
      ++it;
    }
  }
  // Closed after the lock is released, because each die hook locks idle_mu_ again.
  for (auto& s : closing) s->Close();
}

size_t SessionClient::IdleSessions() const {
  std::lock_guard lk(idle_mu_);
  return idle_.size();
}

// Counts idle sessions as well as those in use.
size_t SessionClient::Sessions() const {
  std::lock_guard lk(sessions_mu_);
  return sessions_.size();
}

Error SessionClient::Close() {
  // Cancelled first, so that CreateStream refuses and streams ending from here on do not return
  // their sessions for reuse.
  if (die_cancel_) die_cancel_();
  std::map<uint64_t, SessionPtr> all;
  {
    std::lock_guard lk(sessions_mu_);
    // The swap lets the hooks lock sessions_mu_ and keeps them from erasing entries under the
    // loop. A second Close finds an empty map.
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) s->Close();
  return Error();
}

// ---------------------------------------------------------------- Client

std::vector<uint8_t> BuildPreface(std::span<const uint8_t, 32> digest, const PaddingFactory* f) {
  int p = 0;
  if (f) {
    auto sizes = f->GenerateRecordPayloadSizes(0);
    // A check mark there means no padding.
    if (!sizes.empty() && sizes.front() > 0) p = sizes.front();
  }
  // With the built-in scheme p is 30: 64 bytes, of which 32 and 33 hold 0 and 30. Sizes stop at
  // 65535, so two bytes are enough.
  std::vector<uint8_t> out(34 + static_cast<size_t>(p), 0);
  std::memcpy(out.data(), digest.data(), 32);
  out[32] = static_cast<uint8_t>(p >> 8);
  out[33] = static_cast<uint8_t>(p);
  return out;
}

namespace {

// The TCP dial, the TLS handshake and the preface in one write.
Result<net::ConnPtr> DialAuthenticated(const ContextPtr& ctx, const ClientConfig& config,
                                       const std::array<uint8_t, 32>& digest,
                                       const PaddingCell& padding) {
  auto raw = config.Dial(ctx);
  if (!raw.ok()) return raw.error();
  auto conn = tls::TLSClientHandshake(ctx, *raw, config.TLS);
  if (!conn.ok()) {
    (*raw)->Close();
    return conn.error();
  }
  // Loaded for each dial, so a scheme pushed by the server shapes the next connection's preface.
  auto f = padding.Load();
  std::vector<uint8_t> preface = BuildPreface(digest, f.get());
  net::IoResult w = (*conn)->Write(preface);
  if (w.err) {
    (*conn)->Close();
    return w.err;
  }
  return conn;
}

}  // namespace

Client::Client(const ContextPtr& ctx, ClientConfig config) : config_(std::move(config)) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(config_.Password.data(), config_.Password.size(), digest.data(), &len, EVP_sha256(),
             nullptr);
  padding_ = NewDefaultPaddingCell();
  // The dial keeps copies of what it needs: sessions may still open while the client goes.
  sessions_ = SessionClient::New(
      ctx,
      [config = config_, digest, padding = padding_](const ContextPtr& c) {
        return DialAuthenticated(c, config, digest, *padding);
      },
      padding_, config_.IdleSessionCheckInterval, config_.IdleSessionTimeout,
      config_.MinIdleSession);
}

Client::~Client() { Close(); }

Result<net::ConnPtr> Client::CreateProxy(const ContextPtr& ctx, const socks5::Addr& dest) {
  auto stream = sessions_->CreateStream(ctx);
  if (!stream.ok()) return stream.error();
  // On a new session the settings and open frames are still buffered, and this write carries them
  // out together with the destination.
  net::IoResult w = (*stream)->Write(dest.bytes());
  if (w.err) {
    (*stream)->Close();
    return w.err;
  }
  return net::ConnPtr(*stream);
}

Error Client::Close() { return sessions_ ? sessions_->Close() : Error(); }

}  // namespace torvane::transport::anytls
