#include "core/transport/mieru/underlay.h"

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"

namespace torvane::transport::mieru {

namespace {

const Error kUnderlayClosed = Error::Sentinel("mieru: underlay closed");
const Error kSessionTimeout = Error::Sentinel("mieru: session timed out", true);
constexpr Duration kTick = milliseconds(20);
constexpr Duration kMinRto = milliseconds(200);
constexpr Duration kLinger = seconds(20);
constexpr size_t kEndedKept = 4096;
// The longest TCP segment: nonce, sealed metadata, paddings of at most 255 bytes each and the
// sealed payload.
constexpr size_t kMaxTcpSegment =
    kNonceSize + kSealedMetadataSize + 255 + kTcpMaxPayload + kTagSize + 255;
// What one write gathers: segments of a data run while they fit.
constexpr size_t kTcpWriteBuffer = pool::kMaxClassSize;
static_assert(kTcpWriteBuffer >= kMaxTcpSegment);
// The reader's buffer: several whole segments per read.
constexpr size_t kTcpReadBuffer = pool::kMaxClassSize;
static_assert(kTcpReadBuffer >= 2 * kMaxTcpSegment);

Duration Rto(int tries) { return kMinRto * (1 << std::min(tries, 4)); }

void RandomBytes(uint8_t* p, size_t n) {
  if (n) randombytes_buf(p, n);
}

}  // namespace

// --- paddings ---

PaddingSource::PaddingSource() { randombytes_buf(key_.data(), key_.size()); }

void PaddingSource::Fill(uint8_t* p, size_t n) {
  if (!n) return;
  uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};
  static_assert(sizeof nonce >= sizeof counter_);
  std::memcpy(nonce, &counter_, sizeof counter_);
  ++counter_;
  crypto_stream_chacha20(p, n, nonce, key_.data());
}

// --- Underlay ---

Underlay::Underlay(UnderlaySettings settings)
    : settings_(std::move(settings)), shaper_(settings_.pattern) {
  if (!settings_.clock) settings_.clock = SystemNow;
}

void Underlay::SetOnSession(OnSession fn) {
  std::lock_guard lk(mu_);
  on_session_ = std::move(fn);
}

size_t Underlay::Sessions() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, s] : sessions_)
    if (!s.gone) ++n;
  return n;
}

bool Underlay::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t Underlay::MaxFrame() const { return udp_ ? kUdpMaxPayload : kTcpMaxRun; }

void Underlay::Close(const Error& err) {
  std::vector<mux::StreamPtr> streams;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = err ? err : kUnderlayClosed;
    for (auto& [id, s] : sessions_)
      if (auto st = s.stream.lock()) streams.push_back(std::move(st));
    sessions_.clear();
    on_session_ = nullptr;
    cv_.notify_all();
  }
  for (auto& st : streams) st->Fail(err_);
  if (closer_) closer_();
  done_->Fire();
}

Metadata Underlay::NewMetadata(uint8_t type, uint32_t id, uint16_t payload_len) {
  Metadata m;
  m.type = type;
  m.minutes = NowMinutes();
  m.session = id;
  m.payload_len = payload_len;
  return m;
}

mux::StreamPtr Underlay::NewSessionLocked(uint32_t id) {
  auto st = std::make_shared<mux::Stream>(shared_from_this(), id, mux::Stream::kUnlimited);
  opened_any_ = true;
  Session& s = sessions_[id];
  s.stream = st;
  return st;
}

void Underlay::ForgetLocked(uint32_t id) {
  sessions_.erase(id);
  if (!udp_) return;
  if (ended_set_.insert(id).second) ended_.push_back(id);
  while (ended_.size() > kEndedKept) {
    ended_set_.erase(ended_.front());
    ended_.pop_front();
  }
}

Result<mux::StreamPtr> Underlay::OpenSession(const ContextPtr& ctx, std::span<const uint8_t> early,
                                             bool wait) {
  uint32_t id = 0;
  mux::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return err_;
    do {
      randombytes_buf(&id, sizeof id);
    } while (id == 0 || sessions_.count(id) || ended_set_.count(id));
    st = NewSessionLocked(id);
  }
  if (early.size() > (udp_ ? kUdpMaxPayload : kTcpMaxPayload))
    return Error::New("mieru: early data too long");
  Error err;
  if (udp_) {
    err = SendSequenced(id, kOpenSessionRequest, early, nullptr);
  } else {
    Metadata m = NewMetadata(kOpenSessionRequest, id, static_cast<uint16_t>(early.size()));
    err = Transmit(m, early);
  }
  if (err) {
    st->Close();
    return err;
  }
  if (!wait) return st;
  std::unique_lock lk(mu_);
  const auto deadline = ctx->Deadline();
  for (;;) {
    auto it = sessions_.find(id);
    if (closed_) return err_;
    if (it == sessions_.end()) return Error::New("mieru: the server closed the session");
    if (it->second.opened) return st;
    if (Error e = ctx->Err()) {
      lk.unlock();
      st->Close();
      return e;
    }
    if (deadline && Now() >= *deadline) {
      lk.unlock();
      st->Close();
      return errors::DeadlineExceeded;
    }
    TimePoint until = After(milliseconds(50));
    if (deadline) until = std::min(until, *deadline);
    cv_.wait_until(lk, until);
  }
}

Error Underlay::SendData(uint32_t id, std::span<const uint8_t> p, const mux::WriteGate& gate) {
  if (udp_) return SendSequenced(id, Sends().data, p, &gate);
  {
    std::lock_guard lk(mu_);
    if (closed_) return err_;
  }
  Metadata m = NewMetadata(Sends().data, id, static_cast<uint16_t>(p.size()));
  return Transmit(m, p);
}

void Underlay::WakeWriters() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

Error Underlay::SendFin(uint32_t id) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return err_;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Error();
    if (it->second.local_fin) return Error();
    it->second.local_fin = true;
  }
  if (udp_) return SendSequenced(id, kCloseSessionRequest, {}, nullptr);
  return Transmit(NewMetadata(kCloseSessionRequest, id, 0), {});
}

void Underlay::StreamClosed(uint32_t id, bool fin_sent, size_t) {
  bool send_close = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    Session& s = it->second;
    send_close = !s.local_fin;
    s.local_fin = true;
    if (!udp_) {
      ForgetLocked(id);
    } else {
      s.gone = true;
      s.gone_at = Now();
    }
    cv_.notify_all();
  }
  if (udp_) {
    if (send_close) SendSequenced(id, kCloseSessionRequest, {}, nullptr);
    return;
  }
  const bool close_underlay = settings_.single_session;
  if (!send_close) {
    if (close_underlay) Close(Error());
    return;
  }
  // The close segment waits for the shared connection's writer, which may be held by a write
  // blocked on a peer that does not read: it goes out from a task of its own (and, with one
  // session an underlay, the underlay closes after it), so that closing a session never waits
  // behind that write.
  const Metadata m = NewMetadata(kCloseSessionRequest, id, 0);
  auto self = shared_from_this();
  Error e = TryStartTask("mieru-close", [self, m, close_underlay] {
    self->Transmit(m, {});
    if (close_underlay) self->Close(Error());
  });
  if (e) Close(e);
}

void Underlay::Consumed(uint32_t id, size_t) {
  if (!udp_ && room_waiters_.load(std::memory_order_acquire) == 0) return;
  mux::StreamPtr st;  // released after the lock: the last reference closes the stream
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (!udp_) {
    // A delivery waiting for room (TCP) looks again once half the buffer is free, so that it
    // moves many segments per wake-up instead of one.
    if (it != sessions_.end()) st = it->second.stream.lock();
    if (!st || st->Buffered() <= kRecvLimit / 2) cv_.notify_all();
    return;
  }
  cv_.notify_all();
  if (it == sessions_.end()) return;
  // A window that was shut opens again: the peer learns it from an ack, and what waited in the
  // reorder buffer for room is delivered by the timer.
  if (it->second.advertised < kUdpWindow / 2 || !it->second.reorder.empty())
    it->second.ack_due = true;
}

void Underlay::DeliverData(uint32_t id, std::span<const uint8_t> payload) {
  DeliverData(id, std::span<const std::span<const uint8_t>>(&payload, 1));
}

void Underlay::DeliverData(uint32_t id, std::span<const std::span<const uint8_t>> payload) {
  mux::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;  // a session closed here: its late bytes are dropped
    st = it->second.stream.lock();
  }
  if (!st || st->Push(payload, kRecvLimit) != mux::Stream::PushResult::kOverLimit) return;
  // The reader is behind: wait for room. Consumed wakes this wait only while it is counted, so
  // that a reader of a flowing stream takes no lock; the push is tried again after counting,
  // so no room made meanwhile is missed.
  std::unique_lock lk(mu_);
  ++room_waiters_;
  while (!closed_ && st->Push(payload, kRecvLimit) == mux::Stream::PushResult::kOverLimit)
    cv_.wait_until(lk, After(milliseconds(100)));
  --room_waiters_;
}

void Underlay::HandleSegment(const Metadata& m, std::span<const uint8_t> payload) {
  const uint32_t id = m.session;
  switch (m.type) {
    case kOpenSessionRequest: {
      if (!settings_.server) return;
      mux::StreamPtr st;
      OnSession cb;
      {
        std::lock_guard lk(mu_);
        if (closed_) return;
        auto it = sessions_.find(id);
        if (it != sessions_.end() && it->second.stream.lock()) return;  // already open
        if (!udp_ && it != sessions_.end()) return;
        st = NewSessionLocked(id);
        sessions_[id].opened = true;
        cb = on_session_;
      }
      if (!payload.empty()) st->Push(payload, kRecvLimit);
      if (udp_) {
        SendSequenced(id, kOpenSessionResponse, {}, nullptr);
      } else {
        Transmit(NewMetadata(kOpenSessionResponse, id, 0), {});
      }
      if (cb) {
        cb(std::move(st));
      } else {
        st->Close();
      }
      return;
    }
    case kOpenSessionResponse: {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(id);
      if (it != sessions_.end()) it->second.opened = true;
      cv_.notify_all();
      return;
    }
    case kCloseSessionRequest: {
      mux::StreamPtr st;
      {
        std::lock_guard lk(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        it->second.remote_fin = true;
        st = it->second.stream.lock();
        if (!udp_ && !st) ForgetLocked(id);
      }
      if (st) st->RemoteFin();
      return;
    }
    case kCloseConnRequest: Close(Error::New("mieru: the peer closed the underlay")); return;
    case kCloseSessionResponse:
    case kCloseConnResponse: return;
    default: break;
  }
  if (m.type == (settings_.server ? kDataClientToServer : kDataServerToClient))
    DeliverData(id, payload);
}

// --- UDP reliability ---

void Underlay::FillAck(Session& s, Metadata& m) {
  m.unack_seq = s.recv_next;
  size_t buffered = 0;
  if (auto st = s.stream.lock()) buffered = st->Buffered();
  size_t room = buffered >= kRecvLimit ? 0 : (kRecvLimit - buffered) / kUdpMaxPayload;
  room = room > s.reorder.size() ? room - s.reorder.size() : 0;
  s.advertised = static_cast<uint32_t>(std::min(room, kUdpWindow));
  m.window = static_cast<uint16_t>(s.advertised);
  s.ack_due = false;
  s.since_ack = 0;
}

Error Underlay::SendSequenced(uint32_t id, uint8_t type, std::span<const uint8_t> payload,
                              const mux::WriteGate* gate) {
  Metadata m;
  {
    std::unique_lock lk(mu_);
    TimePoint probe_at = kNoDeadline;
    for (;;) {
      if (closed_) return err_;
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return errors::ClosedPipe;
      Session& s = it->second;
      // Only data waits for the window; open and close go out at once.
      if (!gate || s.next_seq < s.peer_unack + std::min<uint32_t>(s.peer_window, kUdpWindow)) break;
      // Shut with nothing in flight, the window opens only by the peer's update, which may have
      // been lost: after a while the next segment goes out as a probe. The peer answers it with
      // its window, and it is sent again like any segment until the peer takes it.
      if (!s.unacked.empty()) {
        probe_at = kNoDeadline;
      } else if (probe_at == kNoDeadline) {
        probe_at = After(kMinRto);
      } else if (Now() >= probe_at) {
        break;
      }
      if (Error e = gate->WriteBlocked()) return e;
      TimePoint until = After(milliseconds(100));
      if (probe_at != kNoDeadline) until = std::min(until, probe_at);
      if (TimePoint d = gate->WriteDeadline(); d != kNoDeadline) until = std::min(until, d);
      cv_.wait_until(lk, until);
    }
    Session& s = sessions_[id];
    m = NewMetadata(type, id, static_cast<uint16_t>(payload.size()));
    m.seq = s.next_seq++;
    if (IsDataForm(type)) FillAck(s, m);
    Out& o = s.unacked[m.seq];
    o.m = m;
    o.payload.assign(payload.begin(), payload.end());
    o.sent = Now();
    o.tries = 1;
  }
  return Transmit(m, payload);
}

void Underlay::ProcessAck(Session& s, uint32_t unack, uint16_t window) {
  if (unack > s.next_seq) return;  // acknowledges what was never sent
  s.heard = Now();
  bool moved = false;
  while (!s.unacked.empty() && s.unacked.begin()->first < unack) {
    s.unacked.erase(s.unacked.begin());
    moved = true;
  }
  if (unack > s.peer_unack) moved = true;
  if (unack >= s.peer_unack) {
    s.peer_unack = unack;
    s.peer_window = window;
  }
  if (moved) {
    s.dup_acks = 0;
    // During a repair, an acknowledgement that stops short of what was sent before the loss
    // shows the next hole: it goes out again now rather than after its timeout.
    if (s.recovering) {
      if (unack >= s.recover || s.unacked.empty()) {
        s.recovering = false;
      } else {
        s.resend_front = true;
      }
    }
  } else if (!s.unacked.empty() && unack == s.unacked.begin()->first && ++s.dup_acks == 3) {
    if (!s.recovering) {
      s.recovering = true;
      s.recover = s.next_seq;
    }
    s.resend_front = true;
  }
  cv_.notify_all();
}

Underlay::Resend Underlay::Retry(Session& s, Out& o, TimePoint now) {
  // The tries stop counting at kMaxTries: past it, the segment goes on at the longest timeout
  // for as long as the peer still answers (a reader that stopped reading, say).
  o.tries = std::min(o.tries + 1, kMaxTries);
  o.sent = now;
  Metadata m = o.m;
  m.minutes = NowMinutes();
  if (IsDataForm(m.type)) FillAck(s, m);
  return {m, o.payload};
}

void Underlay::ResendFront(uint32_t id, std::unique_lock<std::mutex>& lk) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second.resend_front) return;
  Session& s = it->second;
  s.resend_front = false;
  if (s.unacked.empty()) return;
  Resend r = Retry(s, s.unacked.begin()->second, Now());
  lk.unlock();
  Transmit(r.m, r.payload);
  lk.lock();
}

void Underlay::SendAck(uint32_t id, Session& s, std::unique_lock<std::mutex>& lk) {
  Metadata m = NewMetadata(Sends().ack, id, 0);
  FillAck(s, m);
  lk.unlock();
  Transmit(m, {});
  lk.lock();
}

void Underlay::DeliverInOrder(uint32_t id, Session& s0, std::unique_lock<std::mutex>& lk) {
  (void)s0;
  for (;;) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || closed_) return;
    Session& s = it->second;
    auto r = s.reorder.find(s.recv_next);
    if (r == s.reorder.end()) return;
    In in = std::move(r->second);
    const bool data = IsDataForm(in.m.type);
    if (data) {
      auto st = s.stream.lock();
      if (st && st->Push(in.payload, kRecvLimit) == mux::Stream::PushResult::kOverLimit) {
        r->second = std::move(in);  // no room yet: stays until the reader takes some
        return;
      }
    }
    s.reorder.erase(r);
    ++s.recv_next;
    if (!data) {
      lk.unlock();
      HandleSegment(in.m, in.payload);
      lk.lock();
    }
  }
}

void Underlay::HandlePacket(const Metadata& m, std::span<const uint8_t> payload) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  last_recv_ = Now();
  const uint32_t id = m.session;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    // Only the first segment of a new session opens one; anything else of a session unknown
    // here (ended, or never opened) is dropped.
    if (!settings_.server || m.type != kOpenSessionRequest || m.seq != 0 || ended_set_.count(id))
      return;
    it = sessions_.emplace(id, Session{}).first;
  }
  const bool ack = m.type == kAckClientToServer || m.type == kAckServerToClient;
  if (ack || IsDataForm(m.type)) {
    ProcessAck(it->second, m.unack_seq, m.window);
    ResendFront(id, lk);
    if (ack) return;
    it = sessions_.find(id);
    if (it == sessions_.end() || closed_) return;
  }
  Session& s = it->second;
  if (m.seq < s.recv_next) {
    SendAck(id, s, lk);  // a segment sent again: our ack was lost
    return;
  }
  if (m.seq >= s.recv_next + kUdpWindow) return;
  // A segment after a hole, or one that fills a hole, is acknowledged at once: the sender
  // learns of the loss, or of the next hole, without waiting for a timeout.
  const bool in_order = m.seq == s.recv_next && s.reorder.empty();
  s.reorder.try_emplace(m.seq, In{m, std::vector<uint8_t>(payload.begin(), payload.end())});
  DeliverInOrder(id, s, lk);
  it = sessions_.find(id);
  if (it == sessions_.end() || closed_) return;
  Session& s2 = it->second;
  if (!in_order || ++s2.since_ack >= 8) {
    SendAck(id, s2, lk);
  } else {
    s2.ack_due = true;
  }
}

void Underlay::Tick() {
  std::vector<Resend> resend;
  std::vector<mux::StreamPtr> failed;
  std::vector<uint32_t> acks;
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    const TimePoint now = Now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = it->second;
      bool dead = false;
      for (auto& [seq, o] : s.unacked) {
        if (now - o.sent < Rto(o.tries - 1)) continue;
        if (o.tries >= kMaxTries && now - s.heard > kPeerSilent) {
          dead = true;
          break;
        }
        resend.push_back(Retry(s, o, now));
      }
      const bool lingered = s.gone && now - s.gone_at > kLinger;
      if (dead || lingered || (s.gone && s.unacked.empty() && s.remote_fin)) {
        if (dead)
          if (auto st = s.stream.lock()) failed.push_back(std::move(st));
        const uint32_t id = it->first;
        ++it;
        ForgetLocked(id);
        continue;
      }
      if (!s.reorder.empty() || s.ack_due) acks.push_back(it->first);
      ++it;
    }
    for (uint32_t id : acks) {
      auto it = sessions_.find(id);
      if (it == sessions_.end()) continue;
      if (!it->second.reorder.empty()) DeliverInOrder(id, it->second, lk);
      it = sessions_.find(id);
      if (it != sessions_.end() && it->second.ack_due) SendAck(id, it->second, lk);
    }
  }
  for (auto& st : failed) st->Fail(kSessionTimeout);
  for (auto& r : resend) Transmit(r.m, r.payload);
  if (settings_.single_session) {
    std::unique_lock lk(mu_);
    const bool idle = sessions_.empty() && opened_any_;
    lk.unlock();
    if (idle) Close(Error());
  }
}

// --- TCP ---

TcpUnderlay::TcpUnderlay(UnderlaySettings settings, net::ConnPtr conn, const Key& key,
                         std::optional<Nonce> recv_nonce, std::optional<Metadata> first)
    : Underlay(std::move(settings)),
      conn_(std::move(conn)),
      key_(key),
      recv_nonce_(recv_nonce),
      first_(first) {
  send_nonce_ = NewNonce(settings_.user);
  shaper_.ShapeNonce(send_nonce_, true, false);
  SetUserHint(send_nonce_, settings_.user);
}

Error TcpUnderlay::Start() {
  auto self = std::static_pointer_cast<TcpUnderlay>(shared_from_this());
  return TryStartTask("mieru-tcp", [self] { self->ReadLoop(); });
}

void TcpUnderlay::Close(const Error& err) {
  Underlay::Close(err);
  conn_->Close();
}

Error TcpUnderlay::WriteShaped(std::span<const uint8_t> b) {
  // The first write, when the pattern asks, goes out in pieces with short pauses between.
  if (!shaper_.Fragment() || first_written_) {
    auto r = conn_->Write(b);
    return r.err;
  }
  auto& rng = shaper_.Rng();
  while (!b.empty()) {
    const size_t take = std::min(b.size(), std::uniform_int_distribution<size_t>(1, 64)(rng));
    if (auto r = conn_->Write(b.first(take)); r.err) return r.err;
    b = b.subspan(take);
    if (!b.empty() && shaper_.MaxSleepMs() > 0)
      runtime::SleepFor(
          milliseconds(std::uniform_int_distribution<int>(0, shaper_.MaxSleepMs())(rng)));
  }
  return Error();
}

Error TcpUnderlay::Transmit(const Metadata& m0, std::span<const uint8_t> payload) {
  std::lock_guard wl(write_mu_);
  // A data run longer than one segment goes out as consecutive segments of at most
  // kTcpMaxPayload bytes, sealed into one pool buffer and written together while they fit, so
  // that a relay's 64 KiB costs one or two writes rather than four. The buffer is the
  // write's own: a quiet underlay holds none.
  pool::Buffer buf = pool::Get(kTcpWriteBuffer);
  size_t at = 0;
  do {
    Metadata m = m0;
    const std::span<const uint8_t> part = payload.first(std::min(payload.size(), kTcpMaxPayload));
    payload = payload.subspan(part.size());
    m.payload_len = static_cast<uint16_t>(part.size());
    m.suffix_len = shaper_.Padding();
    if (IsDataForm(m.type)) m.prefix_len = part.empty() ? 0 : shaper_.Padding() / 8;
    const size_t need = (sent_nonce_ ? 0 : kNonceSize) + kSealedMetadataSize + m.prefix_len +
                        (part.empty() ? 0 : part.size() + kTagSize) + m.suffix_len;
    if (buf.size() - at < need) {
      Error err = WriteShaped(std::span<const uint8_t>(buf.data(), at));
      if (err) {
        Close(err);  // a write cut short leaves the stream out of step
        return err;
      }
      at = 0;
    }
    uint8_t* out = buf.data();
    if (!sent_nonce_) {
      std::memcpy(out, send_nonce_.data(), kNonceSize);
      at = kNonceSize;
      sent_nonce_ = true;
    }
    Seal(key_, send_nonce_, m.Encode(), out + at);
    NextNonce(send_nonce_);
    at += kSealedMetadataSize;
    padding_.Fill(out + at, m.prefix_len);
    at += m.prefix_len;
    if (!part.empty()) {
      Seal(key_, send_nonce_, part, out + at);
      NextNonce(send_nonce_);
      at += part.size() + kTagSize;
    }
    padding_.Fill(out + at, m.suffix_len);
    at += m.suffix_len;
  } while (!payload.empty());
  Error err = WriteShaped(std::span<const uint8_t>(buf.data(), at));
  first_written_ = true;
  if (err) Close(err);
  return err;
}

Error TcpUnderlay::Fill(size_t n) {
  if (rend_ - rpos_ >= n) return Error();
  FlushDeliveries();  // the bytes move or are read into next: what waits goes out first
  if (rbuf_.empty()) {
    // Nothing held: wait for bytes before taking a buffer (a layer that cannot tell says so,
    // and the read below waits instead).
    (void)conn_->WaitReadable();
    rbuf_ = pool::Get(kTcpReadBuffer);
    rpos_ = rend_ = 0;
  } else if (kTcpReadBuffer - rpos_ < n) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    auto r = conn_->Read(std::span(rbuf_.data() + rend_, kTcpReadBuffer - rend_));
    rend_ += r.n;
    if (r.err && rend_ - rpos_ < n) {
      if (Is(r.err, errors::EOF_)) return rend_ > rpos_ ? errors::UnexpectedEOF : errors::EOF_;
      return r.err;
    }
  }
  return Error();
}

Error TcpUnderlay::ReadSegment(Metadata& m, std::span<uint8_t>& payload, bool have_metadata) {
  if (!rbuf_.empty() && rpos_ == rend_) {
    FlushDeliveries();
    rbuf_.Reset();  // drained: a quiet underlay holds no buffer
    rpos_ = rend_ = 0;
  }
  if (!have_metadata) {
    if (!recv_nonce_) {
      if (Error e = Fill(kNonceSize)) return e;
      Nonce n;
      std::memcpy(n.data(), rbuf_.data() + rpos_, kNonceSize);
      rpos_ += kNonceSize;
      recv_nonce_ = n;
    }
    if (Error e = Fill(kSealedMetadataSize)) return e;
    std::array<uint8_t, kMetadataSize> plain;
    if (!Open(key_, *recv_nonce_, std::span(rbuf_.data() + rpos_, kSealedMetadataSize),
              plain.data()))
      return Error::New("mieru: segment metadata does not authenticate");
    rpos_ += kSealedMetadataSize;
    NextNonce(*recv_nonce_);
    auto d = Metadata::Decode(plain);
    if (!d) return Error::New("mieru: malformed segment metadata");
    m = *d;
  }
  if (m.payload_len > kTcpMaxPayload) return Error::New("mieru: segment payload too long");
  const size_t prefix = IsDataForm(m.type) ? m.prefix_len : 0;
  const size_t sealed = m.payload_len ? size_t{m.payload_len} + kTagSize : 0;
  // The rest of the segment at once: paddings and payload.
  if (Error e = Fill(prefix + sealed + m.suffix_len)) return e;
  uint8_t* at = rbuf_.data() + rpos_ + prefix;
  payload = {};
  if (sealed) {
    // Opened where it lies: the plaintext takes the place of the ciphertext.
    if (!Open(key_, *recv_nonce_, std::span<const uint8_t>(at, sealed), at))
      return Error::New("mieru: segment payload does not authenticate");
    NextNonce(*recv_nonce_);
    payload = std::span(at, m.payload_len);
  }
  rpos_ += prefix + sealed + m.suffix_len;
  return Error();
}

void TcpUnderlay::FlushDeliveries() {
  if (pending_.empty()) return;
  DeliverData(pending_id_, pending_);
  pending_.clear();
}

void TcpUnderlay::ReadLoop() {
  Error err;
  const uint8_t data_type = settings_.server ? kDataClientToServer : kDataServerToClient;
  for (;;) {
    Metadata m;
    bool have = false;
    if (first_) {
      m = *first_;
      first_.reset();
      have = true;
    }
    std::span<uint8_t> payload;
    err = ReadSegment(m, payload, have);
    if (err) break;
    if (m.type == data_type && !payload.empty()) {
      // The data segments of one session that one receive brought go to its stream together:
      // one hand-off (one wake-up of its reader) for them all. They wait while further whole
      // segments are already here; the reader of the buffer delivers them before it moves or
      // refills the bytes they lie in.
      if (!pending_.empty() && pending_id_ != m.session) FlushDeliveries();
      pending_id_ = m.session;
      pending_.push_back(payload);
      if (rpos_ == rend_) FlushDeliveries();
      continue;
    }
    FlushDeliveries();
    HandleSegment(m, payload);
    if (Closed()) break;
  }
  FlushDeliveries();
  Close(err);
}

// --- UDP ---

std::vector<uint8_t> SealPacket(const Key& key, Nonce nonce, const Metadata& m0,
                                std::span<const uint8_t> payload, Shaper& shaper) {
  Metadata m = m0;
  m.suffix_len = static_cast<uint8_t>(shaper.Padding() / 8);
  if (IsDataForm(m.type)) m.prefix_len = static_cast<uint8_t>(shaper.Padding() / 16);
  std::vector<uint8_t> out(nonce.begin(), nonce.end());
  out.reserve(kNonceSize + kSealedMetadataSize + m.prefix_len + payload.size() + kTagSize +
              m.suffix_len);
  const auto meta = m.Encode();
  size_t at = out.size();
  out.resize(at + kSealedMetadataSize);
  Seal(key, nonce, meta, out.data() + at);
  NextNonce(nonce);
  at = out.size();
  out.resize(at + m.prefix_len);
  RandomBytes(out.data() + at, m.prefix_len);
  if (!payload.empty()) {
    at = out.size();
    out.resize(at + payload.size() + kTagSize);
    Seal(key, nonce, payload, out.data() + at);
  }
  at = out.size();
  out.resize(at + m.suffix_len);
  RandomBytes(out.data() + at, m.suffix_len);
  return out;
}

std::optional<OpenedPacket> OpenPacket(const Key& key, std::span<const uint8_t> packet) {
  if (packet.size() < kNonceSize + kSealedMetadataSize) return std::nullopt;
  Nonce nonce;
  std::memcpy(nonce.data(), packet.data(), kNonceSize);
  std::array<uint8_t, kMetadataSize> plain;
  if (!Open(key, nonce, packet.subspan(kNonceSize, kSealedMetadataSize), plain.data()))
    return std::nullopt;
  auto m = Metadata::Decode(plain);
  if (!m) return std::nullopt;
  size_t at = kNonceSize + kSealedMetadataSize;
  if (IsDataForm(m->type)) at += m->prefix_len;
  OpenedPacket out{*m, {}};
  if (m->payload_len) {
    if (m->payload_len > kUdpMaxPayload) return std::nullopt;
    const size_t sealed = size_t{m->payload_len} + kTagSize;
    if (packet.size() < at || packet.size() - at < sealed) return std::nullopt;
    NextNonce(nonce);
    out.payload.resize(m->payload_len);
    if (!Open(key, nonce, packet.subspan(at, sealed), out.payload.data())) return std::nullopt;
    at += sealed;
  }
  if (packet.size() < at || packet.size() - at != m->suffix_len) return std::nullopt;
  return out;
}

UdpUnderlay::UdpUnderlay(UnderlaySettings settings, Send send, net::Addr local, net::Addr remote)
    : Underlay(std::move(settings)),
      send_(std::move(send)),
      local_(std::move(local)),
      remote_(std::move(remote)) {
  udp_ = true;
}

Error UdpUnderlay::Start() {
  std::weak_ptr<Underlay> weak = shared_from_this();
  auto done = done_;
  return TryStartTask("mieru-udp-timer", [weak, done] {
    while (!done->WaitFor(kTick)) {
      auto self = std::static_pointer_cast<UdpUnderlay>(weak.lock());
      if (!self) return;
      self->Tick();
    }
  });
}

void UdpUnderlay::SetKey(const Key& key) {
  std::lock_guard wl(write_mu_);
  key_ = key;
}

TimePoint UdpUnderlay::LastReceived() const {
  std::lock_guard lk(mu_);
  return last_recv_;
}

Error UdpUnderlay::Transmit(const Metadata& m, std::span<const uint8_t> payload) {
  std::vector<uint8_t> packet;
  {
    std::lock_guard wl(write_mu_);
    Key key;
    if (key_) {
      key = *key_;
    } else {
      const int64_t now = UnixSeconds(settings_.clock());
      const int64_t rounded = (now + kKeyRefreshSeconds / 2) / kKeyRefreshSeconds;
      if (rounded != key_time_) {
        clock_key_ = DeriveKey(settings_.hashed, TimeSalt(now));
        key_time_ = rounded;
      }
      key = clock_key_;
    }
    Nonce nonce = NewNonce(settings_.user);
    shaper_.ShapeNonce(nonce, first_packet_, true);
    SetUserHint(nonce, settings_.user);
    first_packet_ = false;
    packet = SealPacket(key, nonce, m, payload, shaper_);
  }
  return send_(packet);
}

void GrowSocketBuffers(const net::PacketConn& conn) {
  conn.WithSystemFd([](int fd) {
    const int size = kUdpSocketBuffer;
    for (auto [plain, forced] :
         {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}})
      if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
  });
}

// --- replay filter ---

bool ReplayFilter::Admit(const Nonce& nonce) {
  std::lock_guard lk(mu_);
  // Two periods of four minutes cover every packet whose time salt a receiver still accepts.
  if (Now() - rotated_ > minutes(4)) {
    previous_ = std::move(current_);
    current_.clear();
    rotated_ = Now();
  }
  if (current_.count(nonce) || previous_.count(nonce)) return false;
  current_.insert(nonce);
  return true;
}

}  // namespace torvane::transport::mieru
