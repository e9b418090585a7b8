/*
 * Runs both ends of a stream multiplexer over one connection. Each session has a read loop that
 * takes whole frames off the connection and passes them to the stream with that id, while writers
 * on other threads share the connection one frame at a time. A stream's reader and the read loop
 * meet at that stream's own queue. The session's mu_ guards the stream table and the accept queue,
 * and stream methods let go of their own mutex before they call into the session. The client and
 * server wrappers at the end carry a target address in the payload of the open frame.
 */
#include "core/transport/sudoku/mux.h"

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/bytes.h"
#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/protocol.h"

namespace torvane::transport::sudoku {
namespace {

// These values are the first byte of a frame on the wire, so both ends must agree on them.
enum : uint8_t { kOpen = 1, kData = 2, kClose = 3, kReset = 4 };

}  // namespace

// One stream, shown to its user as an ordinary connection. The read loop fills queue_ and Read
// empties it; cv_ wakes whichever of the two is waiting, and also signals a close or a new read
// deadline.
class MuxStream final : public net::Conn {
 public:
  MuxStream(const MuxSessionPtr& s, uint32_t id) : sess_(s), id_(id) {}
  ~MuxStream() override { CloseLocal(errors::ClosedPipe); }

  // Queued bytes are served before the close cause or the deadline is looked at, so data that
  // arrived ahead of a close frame is still read, and only then does the reader see the end.
  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    std::unique_lock lk(mu_);
    while (queue_.empty()) {
      if (closed_) return {0, close_err_ ? close_err_ : errors::ClosedPipe};
      if (read_deadline_ != kNoDeadline && Now() >= read_deadline_) return {0, errors::Timeout};
      cv_.wait_until(lk, read_deadline_);
    }
    size_t n = 0;
    while (n < p.size() && !queue_.empty()) {
      auto& front = queue_.front();
      // One read may span several payloads. With 5 and 4 bytes queued and room for 7, the first
      // pass takes 5 and drops that payload, the second takes 2 and leaves off_ at 2 for the next
      // read.
      size_t k = std::min(p.size() - n, front.size() - off_);
      std::memcpy(p.data() + n, front.data() + off_, k);
      n += k;
      off_ += k;
      if (off_ == front.size()) {
        queue_.pop_front();
        off_ = 0;
      }
    }
    queued_ -= std::min(queued_, n);
    // The freed room may be what the read loop is waiting for in Enqueue.
    cv_.notify_all();
    return {n, {}};
  }

  // Sends in pieces of at most kMuxWriteChunk: 300000 bytes go out as 131072, 131072 and 37856.
  // Other streams can send between the pieces. Closure and the deadline are checked before each
  // piece, and the count returned covers only frames sent in full.
  IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    auto s = sess_.lock();
    if (!s || s->IsClosed()) return {0, s ? s->CloseErr() : errors::ClosedPipe};
    size_t done = 0;
    while (done < p.size()) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return {done, close_err_ ? close_err_ : errors::ClosedPipe};
        if (write_deadline_ != kNoDeadline && Now() >= write_deadline_)
          return {done, errors::Timeout};
      }
      size_t n = std::min(p.size() - done, kMuxWriteChunk);
      if (Error e = s->SendFrame(kData, id_, p.subspan(done, n))) return {done, e};
      done += n;
    }
    return {done, {}};
  }

  Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      if (!close_err_) close_err_ = errors::ClosedPipe;
      // Wakes a blocked Read, and also a read loop stuck in Enqueue on this stream, which would
      // otherwise hold up the whole session.
      cv_.notify_all();
    }
    if (auto s = sess_.lock()) {
      // From here on the read loop finds no stream for this id and drops late frames for it.
      s->Unregister(id_);
      // The close frame goes out from a task: a write of another stream blocked on the shared
      // connection (a peer that does not read) must not hold this Close.
      const uint32_t id = id_;
      // A set Error tests true, so the direct send below runs only when the task could not be
      // started.
      if (TryStartTask("sudoku-mux-close", [s, id] { s->SendFrame(kClose, id, {}); }))
        s->SendFrame(kClose, id, {});
    }
    return {};
  }

  net::Addr LocalAddr() const override { return net::Addr::TCP({}); }
  net::Addr RemoteAddr() const override { return net::Addr::TCP({}); }
  Error SetDeadline(TimePoint t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    cv_.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    write_deadline_ = t;
    return {};
  }

  // The read loop's delivery: waits while the stream holds its limit.
  void Enqueue(std::vector<uint8_t> payload) {
    std::unique_lock lk(mu_);
    while (!closed_) {
      // A payload must fit whole. The frame limit of 262144 bytes is far below the 4 MiB buffer,
      // so an empty queue can take any frame; sixteen full ones fill it and the next waits.
      if (queued_ + payload.size() <= kMuxStreamBuffer) {
        queued_ += payload.size();
        queue_.push_back(std::move(payload));
        cv_.notify_all();
        return;
      }
      cv_.wait(lk);
    }
  }

  // Ends the stream without telling the peer (the peer or the session ended it).
  void CloseLocal(Error err) {
    std::lock_guard lk(mu_);
    // The first cause is kept, so a session ending later does not replace the peer's close or
    // reset reason.
    if (closed_) return;
    closed_ = true;
    close_err_ = std::move(err);
    cv_.notify_all();
  }

 private:
  // Weak because the session's table owns its streams; a strong pointer here would form a cycle.
  std::weak_ptr<MuxSession> sess_;
  const uint32_t id_;
  std::mutex mu_;
  CondVar cv_;
  bool closed_ = false;
  Error close_err_;
  std::deque<std::vector<uint8_t>> queue_;
  // Bytes of queue_.front() already read.
  size_t off_ = 0;
  // Unread bytes over all of queue_, held to kMuxStreamBuffer by Enqueue.
  size_t queued_ = 0;
  TimePoint read_deadline_ = kNoDeadline, write_deadline_ = kNoDeadline;
};

MuxSession::MuxSession(net::ConnPtr conn, bool server) : conn_(std::move(conn)), server_(server) {}
MuxSession::~MuxSession() = default;

Result<MuxSessionPtr> MuxSession::NewClient(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  MuxSessionPtr s(new MuxSession(std::move(conn), false));
  // The task's copy of s keeps the session alive until the read loop returns, even if the caller
  // drops its own.
  if (Error e = TryStartTask("sudoku-mux", [s] { s->ReadLoop(); })) return e;
  return s;
}

Result<MuxSessionPtr> MuxSession::NewServer(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  MuxSessionPtr s(new MuxSession(std::move(conn), true));
  if (Error e = TryStartTask("sudoku-mux", [s] { s->ReadLoop(); })) return e;
  return s;
}

bool MuxSession::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error MuxSession::CloseErr() const {
  std::lock_guard lk(mu_);
  return close_err_ ? close_err_ : errors::ClosedPipe;
}

Error MuxSession::SendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (IsClosed()) return CloseErr();
  if (payload.size() > kMuxMaxPayload) return Errorf("mux payload too large: %d", payload.size());
  uint8_t h[9];
  h[0] = type;
  PutU32(h + 1, id);
  PutU32(h + 5, static_cast<uint32_t>(payload.size()));
  Error err;
  {
    // Header and payload go out under one lock. A frame from another stream landing between them
    // would be taken by the peer as payload.
    std::lock_guard lk(write_mu_);
    err = WriteFull(*conn_, h);
    if (!err && !payload.empty()) err = WriteFull(*conn_, payload);
  }
  // A failed write may have left part of a frame on the connection, so no later frame could be
  // read correctly and the whole session ends.
  if (err) CloseWithError(err);
  return err;
}

void MuxSession::SendReset(uint32_t id, std::string_view reason) {
  if (reason.empty()) reason = "reset";
  SendFrame(kReset, id, {reinterpret_cast<const uint8_t*>(reason.data()), reason.size()});
  SendFrame(kClose, id, {});
}

void MuxSession::Unregister(uint32_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
}

void MuxSession::CloseWithError(Error err) {
  std::map<uint32_t, std::shared_ptr<MuxStream>> streams;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    close_err_ = err ? err : errors::ClosedPipe;
    // The table is emptied under the lock but the streams are closed after it, since CloseErr
    // takes mu_ again and the mutex is not recursive.
    streams.swap(streams_);
    // Wakes AcceptStream as well as tasks waiting for room in the accept queue.
    accept_cv_.notify_all();
  }
  for (auto& [id, s] : streams) s->CloseLocal(CloseErr());
  conn_->Close();
}

Error MuxSession::Close() {
  CloseWithError(errors::ClosedPipe);
  return {};
}

// Returns once the open frame is written, without waiting for an answer. A refusal by the peer
// shows up later as a reset of the stream.
Result<net::ConnPtr> MuxSession::OpenStream(std::span<const uint8_t> open_payload) {
  std::shared_ptr<MuxStream> st;
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return close_err_;
    // Id 0 is refused by the server, so after 4294967295 the counter goes on at 1.
    if (++next_id_ == 0) next_id_ = 1;
    id = next_id_;
    st = std::make_shared<MuxStream>(shared_from_this(), id);
    // Registered before the open frame is sent, so that a quick answer already finds its stream.
    streams_[id] = st;
  }
  if (Error e = SendFrame(kOpen, id, open_payload)) {
    st->CloseLocal(e);
    Unregister(id);
    return Errorf("mux open failed: %w", e);
  }
  return net::ConnPtr(st);
}

Result<MuxSession::Accepted> MuxSession::AcceptStream() {
  if (!server_) return Error::New("accept is not supported on client sessions");
  std::unique_lock lk(mu_);
  accept_cv_.wait(lk, [&] { return !accept_.empty() || closed_; });
  // Streams queued before the session closed are still handed out; the close cause comes only once
  // the queue is empty.
  if (accept_.empty()) return close_err_;
  Accepted a = std::move(accept_.front());
  accept_.pop_front();
  accept_cv_.notify_all();  // room for an open waiting on a full queue
  return a;
}

void MuxSession::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    uint8_t h[9];
    if (auto r = net::ReadFull(*conn_, h); r.err) return CloseWithError(r.err);
    const uint8_t type = h[0];
    const uint32_t id = GetU32(h + 1);
    const uint32_t len = GetU32(h + 5);
    // Checked before the buffer is allocated, so the length field alone cannot demand up to 4 GiB.
    if (len > kMuxMaxPayload) return CloseWithError(Errorf("invalid mux frame length: %d", len));
    std::vector<uint8_t> payload(len);
    if (len > 0) {
      if (auto r = net::ReadFull(*conn_, payload); r.err) return CloseWithError(r.err);
    }
    // A shared copy keeps the stream alive without holding mu_, which matters because Enqueue may
    // wait a long time.
    std::shared_ptr<MuxStream> st;
    {
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(id); it != streams_.end()) st = it->second;
    }
    switch (type) {
      case kOpen: {
        if (!server_) {
          SendReset(id, "unexpected open");
          break;
        }
        if (id == 0) {
          SendReset(0, "invalid stream id");
          break;
        }
        if (st) {
          SendReset(id, "stream already exists");
          break;
        }
        auto ns = std::make_shared<MuxStream>(self, id);
        bool queued = false;
        {
          std::lock_guard lk(mu_);
          // CloseWithError has already emptied the table by then; a stream added now would never
          // be told of the close.
          if (closed_) return;
          // Registered before it is accepted, so data following the open frame is queued for it.
          streams_[id] = ns;
          if (accept_.size() < kMuxAcceptQueue) {
            accept_.push_back({ns, std::move(payload)});
            accept_cv_.notify_all();
            queued = true;
          }
        }
        if (!queued) {
          // The queue is full: a task waits for room (or the session's end) so that the other
          // streams keep flowing.
          auto wait = [self, ns, id, payload = std::move(payload)]() mutable {
            std::unique_lock lk(self->mu_);
            self->accept_cv_.wait(
                lk, [&] { return self->accept_.size() < kMuxAcceptQueue || self->closed_; });
            if (self->closed_) {
              // Unregister locks mu_ itself, so it must be free first.
              lk.unlock();
              ns->CloseLocal(errors::ClosedPipe);
              self->Unregister(id);
              return;
            }
            self->accept_.push_back({ns, std::move(payload)});
            self->accept_cv_.notify_all();
          };
          if (TryStartTask("sudoku-mux-accept", std::move(wait))) {
            ns->CloseLocal(errors::ClosedPipe);
            Unregister(id);
          }
        }
        break;
      }
      case kData:
        // Data for an unknown id is dropped, as happens when frames cross a local Close. Its
        // payload has been read already, so the next header is still found in the right place.
        if (st && !payload.empty()) st->Enqueue(std::move(payload));
        break;
      case kClose:
        if (st) {
          // There is no half-close: queued data can still be read, but writes now fail with the
          // same end-of-stream error.
          st->CloseLocal(errors::EOF_);
          Unregister(id);
        }
        break;
      case kReset:
        if (st) {
          std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
          std::string_view reason = utils::TrimSpace(text);
          st->CloseLocal(Error::New(reason.empty() ? "reset" : std::string(reason)));
          Unregister(id);
        }
        break;
      default: return CloseWithError(Errorf("unknown mux frame type: %d", type));
    }
  }
}

// --- the two sides ---

Result<std::shared_ptr<MultiplexClient>> MultiplexClient::Start(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  // Must precede the session, whose frames the server expects only after this message.
  if (Error e = WriteKIPMessage(*conn, kKIPStartMux, {}))
    return Errorf("write mux start failed: %w", e);
  auto s = MuxSession::NewClient(conn);
  if (!s.ok()) return Errorf("start multiplex session failed: %w", s.error());
  auto c = std::make_shared<MultiplexClient>();
  c->sess_ = *s;
  return c;
}

Result<net::ConnPtr> MultiplexClient::Dial(const ContextPtr& ctx, std::string_view target) {
  if (!sess_ || sess_->IsClosed()) return Error::New("multiplex session is closed");
  if (utils::TrimSpace(target).empty()) return Error::New("target address cannot be empty");
  auto addr = EncodeAddress(target);
  if (!addr.ok()) return Errorf("encode target address failed: %w", addr.error());
  // The context is consulted only here; cancelling it later does not affect the stream.
  if (ctx && ctx->Err()) return ctx->Err();
  return sess_->OpenStream(*addr);
}

Error MultiplexClient::Close() {
  if (sess_) sess_->Close();
  return {};
}

bool MultiplexClient::IsClosed() const { return !sess_ || sess_->IsClosed(); }

Result<std::shared_ptr<MultiplexServer>> MultiplexServer::Accept(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  auto s = MuxSession::NewServer(std::move(conn));
  if (!s.ok()) return s.error();
  auto m = std::make_shared<MultiplexServer>();
  m->sess_ = *s;
  return m;
}

Result<MultiplexServer::Stream> MultiplexServer::AcceptTCP() {
  if (!sess_) return Error::New("nil session");
  auto a = sess_->AcceptStream();
  if (!a.ok()) return a.error();
  auto addr = DecodeAddress(a->payload);
  if (!addr.ok()) {
    // A bad address costs only this one stream; the session keeps running and can accept others.
    a->stream->Close();
    return addr.error();
  }
  return Stream{a->stream, addr->first};
}

Error MultiplexServer::Close() {
  if (sess_) sess_->Close();
  return {};
}

}  // namespace torvane::transport::sudoku
