/*
 * Spreads new streams over a set of shared carrier sessions and dials a further carrier when the
 * open ones are too busy. DialStream and ListenPacket both go through OpenStream, which picks a
 * session under mu_ or, failing that, builds one in NewSessionLocked while holding dial_mu_.
 * dial_mu_ is taken before mu_, and mu_ is not held while dialling, opening streams or closing
 * sessions. A background task closes sessions that stay idle and ends once none are left.
 * sessions_ and idle_since_ run in parallel by index, so an insertion or removal must touch both.
 */
#include "core/transport/mux/client.h"

#include <algorithm>

#include "core/common/net/readfull.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"

namespace torvane::transport::mux {

namespace {

constexpr Duration kReapInterval = seconds(15);

void PutBe64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// The client must be owned by a shared_ptr, because NewSessionLocked calls shared_from_this to
// keep it alive for the reaper.
std::shared_ptr<Client> Client::New(ClientOptions options) {
  if (options.MaxConnections == 0 && options.MaxStreams == 0) options.MinStreams = 8;
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

// The reaper task holds its own reference, so dropping the last outside one does not get here
// while sessions remain; an explicit Reset empties the list and lets that task end.
Client::~Client() { Reset(); }

size_t Client::NumSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void Client::Reset() {
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lk(mu_);
    sessions.swap(sessions_);
    idle_since_.clear();
    // Wakes the reaper so that it sees the empty list now instead of after the rest of its
    // interval.
    cv_.notify_all();
  }
  for (auto& s : sessions) s->Close();
}

Result<net::ConnPtr> Client::DialStream(const ContextPtr& ctx, const socks5::Addr& destination) {
  auto stream = OpenStream(ctx);
  if (!stream.ok()) return stream.error();
  return NewClientStream(std::move(*stream), StreamRequest{destination, false, false});
}

Result<net::PacketConnPtr> Client::ListenPacket(const ContextPtr& ctx,
                                                const socks5::Addr& destination) {
  auto stream = OpenStream(ctx);
  if (!stream.ok()) return stream.error();
  auto c = NewClientStream(std::move(*stream), StreamRequest{destination, true, true});
  return NewStreamPacketConn(std::move(c), true, destination.UDPAddr());
}

Result<net::ConnPtr> Client::OpenStream(const ContextPtr& ctx) {
  // Under mu_: the session a new stream goes to, or null when a new carrier is due.
  auto pick = [this]() -> SessionPtr {
    for (size_t i = 0; i < sessions_.size();) {
      if (sessions_[i]->IsClosed()) {
        sessions_.erase(sessions_.begin() + static_cast<ptrdiff_t>(i));
        idle_since_.erase(idle_since_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    SessionPtr best;
    size_t best_n = SIZE_MAX;
    for (auto& s : sessions_) {
      if (!s->CanTakeNewRequest()) continue;
      const size_t n = s->NumStreams();
      if (n < best_n) best = s, best_n = n;
    }
    // An idle session is reused whatever the limits. If no session takes new streams, best is null
    // and a carrier is dialled even at MaxConnections.
    if (!best || best_n == 0) return best;
    const auto n = static_cast<int64_t>(best_n);
    // With MaxConnections 2 and MinStreams 4, a lone session holding 3 streams takes the next one;
    // at 4 a second carrier is dialled, and from then on the less busy of the two is used.
    if (options_.MaxConnections > 0) {
      if (static_cast<int64_t>(sessions_.size()) >= options_.MaxConnections ||
          n < options_.MinStreams)
        return best;
      return nullptr;
    }
    const int64_t limit = options_.MaxStreams > 0 ? options_.MaxStreams : options_.MinStreams;
    return n < limit ? best : nullptr;
  };

  Error last;
  // A session can close between pick and Open, for instance through the reaper. The second attempt
  // covers that case, as pick then discards the closed one; a failure on a live session is
  // returned at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SessionPtr session;
    {
      std::lock_guard lk(mu_);
      session = pick();
    }
    if (!session) {
      std::lock_guard dl(dial_mu_);
      {
        std::lock_guard lk(mu_);
        // Another caller may have added a session while this one waited for dial_mu_.
        session = pick();
      }
      if (!session) {
        auto made = NewSessionLocked(ctx);
        if (!made.ok()) return made.error();
        session = *made;
      }
    }
    auto stream = session->Open(ctx);
    if (stream.ok()) return stream;
    last = stream.error();
    if (!session->IsClosed()) return last;
  }
  return last;
}

// Runs with dial_mu_ held but not mu_, which it takes itself to add the session.
Result<SessionPtr> Client::NewSessionLocked(const ContextPtr& ctx) {
  auto [dial_ctx, cancel] = WithTimeout(ctx ? ctx : Background(), options_.OpenTimeout);
  auto carrier = options_.Dial(dial_ctx);
  cancel();
  if (!carrier.ok()) return carrier.error();
  net::ConnPtr c = *carrier;
  c->SetWriteDeadline(After(options_.OpenTimeout));
  auto preamble = EncodePreamble({options_.Proto, options_.Padding});
  auto w = c->Write(preamble);
  c->SetWriteDeadline(kNoDeadline);
  if (w.err) {
    c->Close();
    return w.err;
  }
  // With Brutal, the session's sending is paced once the two ends agreed on a rate.
  std::shared_ptr<PacedConn> paced;
  if (options_.Brutal.Enabled) c = paced = std::make_shared<PacedConn>(std::move(c));
  // Padding wraps the paced connection, so padding bytes count against the rate too. The preamble
  // was written before either wrapper.
  if (options_.Padding) c = NewPaddingConn(std::move(c));
  auto session = NewSession(options_.Proto, std::move(c), true);
  if (!session.ok()) return session.error();
  // The rates are agreed before the session takes its first stream, so all it carries is paced.
  if (paced) ExchangeBrutal(*session, paced);
  bool start_reaper = false;
  {
    std::lock_guard lk(mu_);
    sessions_.push_back(*session);
    idle_since_.push_back(kNoDeadline);
    start_reaper = !reaper_;
    reaper_ = true;
  }
  if (start_reaper) {
    auto self = shared_from_this();
    if (TryStartTask("mux-client-reaper", [self] { self->ReaperTask(); })) {
      std::lock_guard lk(mu_);
      reaper_ = false;
    }
  }
  return *session;
}

// A failed exchange is not fatal: the session stays in use, unpaced.
void Client::ExchangeBrutal(const SessionPtr& session, const std::shared_ptr<PacedConn>& carrier) {
  auto stream = session->Open(Background());
  if (!stream.ok()) return;
  net::ConnPtr c = NewClientStream(
      *stream, StreamRequest{socks5::ParseAddr(std::string(kBrutalExchangeDomain) + ":0")});
  c->SetDeadline(After(options_.OpenTimeout));
  std::vector<uint8_t> rate;
  PutBe64(rate, options_.Brutal.ReceiveBps);
  uint8_t peer[8];
  Error err = c->Write(rate).err;
  if (!err) err = net::ReadFull(*c, peer).err;
  c->Close();
  if (err) {
    log::Warnln("[Mux] brutal exchange failed: %s", err.Text());
    return;
  }
  uint64_t peer_rx = 0;
  // Big-endian, matching PutBe64: 3000000 travels as 00 00 00 00 00 2D C6 C0.
  for (uint8_t b : peer) peer_rx = peer_rx << 8 | b;
  // A rate of 0 on either side leaves the session unpaced.
  const uint64_t send = std::min(options_.Brutal.SendBps, peer_rx);
  carrier->SetRate(send);
  log::Infoln("[Mux] brutal: send rate %d B/s (the server receives up to %d B/s)", send, peer_rx);
}

void Client::ReaperTask() {
  std::unique_lock lk(mu_);
  while (!sessions_.empty()) {
    cv_.wait_for(lk, kReapInterval);
    std::vector<SessionPtr> idle;
    const TimePoint now = Now();
    for (size_t i = 0; i < sessions_.size();) {
      auto& s = sessions_[i];
      bool drop = s->IsClosed();
      if (!drop && s->NumStreams() == 0) {
        // The first idle pass only records the time. With a 60 s timeout and passes 15 s apart,
        // closing comes at a later pass, at least 60 s after that record.
        if (idle_since_[i] == kNoDeadline) {
          idle_since_[i] = now;
        } else if (now - idle_since_[i] >= options_.IdleTimeout) {
          idle.push_back(s);
          drop = true;
        }
      } else if (!drop) {
        idle_since_[i] = kNoDeadline;
      }
      if (drop) {
        sessions_.erase(sessions_.begin() + static_cast<ptrdiff_t>(i));
        idle_since_.erase(idle_since_.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    lk.unlock();
    for (auto& s : idle) s->Close();
    lk.lock();
  }
  // Cleared under the same lock that saw the list empty, so a session added afterwards starts a
  // new reaper.
  reaper_ = false;
}

}  // namespace torvane::transport::mux
