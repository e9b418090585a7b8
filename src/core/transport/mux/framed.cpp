/*
 * Runs one multiplexed session over a single carrier connection, while a derived class supplies
 * the frame format. Incoming bytes land in a read-ahead buffer, from which ReadExact and ReadInto
 * serve headers and payloads, the latter pushing straight into a stream. Outgoing frames are
 * copied onto one queue by WriteFrame and WriteData, and the writer task joins them into larger
 * carrier writes. One mutex guards the stream table, the backlog, the queue and the end state, and
 * is released around carrier I/O. Shutdown is where failures meet: its first caller fixes the
 * error that later calls report.
 */
#include "core/transport/mux/framed.h"

#include <algorithm>
#include <cstring>

#include "core/common/runtime/assert.h"
#include "core/common/runtime/task.h"

namespace torvane::transport::mux::detail {

namespace {

// Plain ticks, so that the time fits an atomic integer; KeepAliveTask turns them back into a
// Duration, so both must use the same clock and unit.
int64_t NowTicks() { return Now().time_since_epoch().count(); }

const Error ErrSessionClosed = Error::Sentinel("mux: session closed");

}  // namespace

const Error ErrWindowExceeded = Error::Sentinel("mux: the peer sent beyond the window");

FramedSession::FramedSession(net::ConnPtr carrier, bool client)
    : carrier_(std::move(carrier)), client_(client), next_id_(client ? 1 : 2) {
  in_.resize(64 * 1024);
}

FramedSession::~FramedSession() { carrier_->Close(); }

Error FramedSession::Start() {
  // Silence is measured from here until the first bytes arrive; left at zero, the first keep-alive
  // check would see a silence as long as the clock's whole epoch.
  last_recv_ = NowTicks();
  // Each task's copy of self keeps the session alive while it runs. This needs a shared_ptr owner
  // already in place, so Start cannot be called from the constructor.
  auto self = shared_from_this();
  if (Error e = TryStartTask("mux-session", [self] { self->ReaderTask(); })) {
    // A task started earlier may already be running; Shutdown sets closed_ and closes the carrier
    // so that it can finish.
    Shutdown(e);
    return e;
  }
  if (Error e = TryStartTask("mux-writer", [self] { self->WriterTask(); })) {
    Shutdown(e);
    return e;
  }
  if (KeepAliveInterval() > Duration::zero()) {
    if (Error e = TryStartTask("mux-keepalive", [self] { self->KeepAliveTask(); })) {
      Shutdown(e);
      return e;
    }
  }
  return Error();
}

void FramedSession::ReaderTask() {
  Error err = ReadFrames();
  Shutdown(err ? err : ErrSessionClosed);
}

void FramedSession::KeepAliveTask() {
  const Duration interval = KeepAliveInterval();
  const Duration timeout = KeepAliveTimeout();
  std::unique_lock lk(mu_);
  while (!closed_) {
    // Shutdown signals this condition too, so a closing session does not sit out the interval.
    // Silence is checked once per interval, hence with a 10 s interval and a 25 s timeout a link
    // silent from the start is ended at the 30 s check.
    accept_cv_.wait_until(lk, After(interval), [&] { return closed_; });
    if (closed_) break;
    const auto silent = Now().time_since_epoch() - Duration(last_recv_.load());
    // Both calls below run without mu_: Shutdown locks it itself, and the mutex is not recursive.
    lk.unlock();
    if (timeout > Duration::zero() && silent >= timeout && !stalled_) {
      Shutdown(Error::New("mux: keep-alive timeout"));
    } else {
      SendKeepAlive();
    }
    lk.lock();
  }
}

Result<net::ConnPtr> FramedSession::Open(const ContextPtr& ctx) {
  (void)ctx;
  uint32_t id = 0;
  StreamPtr stream;
  {
    std::lock_guard lk(mu_);
    if (closed_) return err_ ? err_ : ErrSessionClosed;
    if (go_away_) return Error::New("mux: the peer is going away");
    if (ids_exhausted_) return Error::New("mux: stream ids exhausted");
    if (streams_.size() >= kMaxStreamsPerSession) return Error::New("mux: too many streams");
    id = next_id_;
    // The id just taken is still usable, but adding 2 would wrap. A client's last id is
    // 4294967295, after which next_id_ becomes 1 again; the flag keeps that reused id from being
    // handed out.
    if (next_id_ > UINT32_MAX - 2) ids_exhausted_ = true;
    next_id_ += 2;
    stream = std::make_shared<Stream>(shared_from_this(), id, InitialCredit());
    Entry e;
    e.stream = stream;
    e.recv_window = InitialRecvWindow();
    streams_.emplace(id, e);
  }
  // The stream is in the table before the peer hears of it, so a quick answer finds its entry. The
  // lock is already released, since the framing may queue the frame through WriteFrame, which
  // takes mu_.
  if (Error e = SendOpen(id)) {
    stream->Fail(e);
    return e;
  }
  return net::ConnPtr(stream);
}

Result<net::ConnPtr> FramedSession::Accept() {
  std::unique_lock lk(mu_);
  accept_cv_.wait(lk, [&] { return closed_ || !backlog_.empty(); });
  // Shutdown empties the backlog under the same lock, so an empty one here means the session has
  // ended.
  if (backlog_.empty()) return err_ ? err_ : ErrSessionClosed;
  StreamPtr s = std::move(backlog_.front());
  backlog_.pop_front();
  return net::ConnPtr(std::move(s));
}

size_t FramedSession::NumStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

bool FramedSession::CanTakeNewRequest() const {
  std::lock_guard lk(mu_);
  return !closed_ && !go_away_ && !ids_exhausted_ && streams_.size() < kMaxStreamsPerSession;
}

bool FramedSession::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void FramedSession::Close() {
  if (IsClosed()) return;
  SendGoAway();
  Shutdown(ErrSessionClosed);
}

void FramedSession::MarkGoAway() {
  std::lock_guard lk(mu_);
  go_away_ = true;
}

// Idempotent: the first call sets err_, and later ones return at once. Strong references are
// gathered under mu_ but Fail runs after it is released, because a stream that calls back into the
// session, as through WakeWriters, would deadlock on it.
void FramedSession::Shutdown(const Error& err) {
  std::vector<StreamPtr> streams;
  std::deque<StreamPtr> backlog;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = err;
    for (auto& [id, e] : streams_) {
      if (auto s = e.stream.lock()) streams.push_back(std::move(s));
    }
    backlog.swap(backlog_);
    accept_cv_.notify_all();
    space_cv_.notify_all();
    send_cv_.notify_all();
    writer_cv_.notify_all();
    queue_.clear();
  }
  carrier_->Close();
  // A session that simply ended leaves its streams' readers a closed pipe, an ordinary end.
  const Error stream_err =
      err == ErrSessionClosed || Is(err, errors::EOF_) || Is(err, errors::NetClosing)
          ? errors::ClosedPipe
          : err;
  for (auto& s : streams) s->Fail(stream_err);
  for (auto& s : backlog) s->Fail(stream_err);
}

namespace {
constexpr size_t kMaxQueuedData = 256 * 1024;
constexpr size_t kMaxQueuedControl = 1 << 20;
constexpr size_t kMaxWriteBatch = 256 * 1024;

std::vector<uint8_t> Join(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f(header.size() + payload.size());
  std::memcpy(f.data(), header.data(), header.size());
  if (!payload.empty()) std::memcpy(f.data() + header.size(), payload.data(), payload.size());
  return f;
}
}  // namespace

// Taking mu_ closes the gap between WriteData's check of its gate and its wait; a notification
// sent in that gap would be lost.
void FramedSession::WakeWriters() {
  std::lock_guard lk(mu_);
  send_cv_.notify_all();
}

Error FramedSession::WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  auto frame = Join(header, payload);
  bool flood = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return err_ ? err_ : ErrSessionClosed;
    // The count also covers frames taken off the queue whose carrier write has not returned. With
    // 1048570 bytes counted, a 12-byte frame makes 1048582, above the 1048576 limit, and ends the
    // session.
    queued_control_ += frame.size();
    flood = queued_control_ > kMaxQueuedControl;
    if (!flood) {
      queue_.push_back(std::move(frame));
      writer_cv_.notify_one();
    }
  }
  if (flood) {
    Error e = Error::New("mux: too many control frames queued");
    Shutdown(e);
    return e;
  }
  return Error();
}

// After every wake the end of the session, the gate and the queue are checked again, so an expired
// deadline ends the wait only through gate.WriteBlocked. The bound is tested before adding: at
// 262143 bytes one more frame of any size still goes in.
Error FramedSession::WriteData(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                               const WriteGate& gate) {
  auto frame = Join(header, payload);
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return err_ ? err_ : ErrSessionClosed;
    if (Error e = gate.WriteBlocked()) return e;
    if (queued_data_ < kMaxQueuedData) break;
    const TimePoint d = gate.WriteDeadline();
    if (d == kNoDeadline) {
      send_cv_.wait(lk);
    } else {
      send_cv_.wait_until(lk, d);
    }
  }
  queued_data_ += frame.size();
  queue_.push_back(std::move(frame));
  writer_cv_.notify_one();
  return Error();
}

void FramedSession::WriterTask() {
  std::vector<uint8_t> out;
  std::unique_lock lk(mu_);
  for (;;) {
    writer_cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    out.clear();
    while (!queue_.empty() && out.size() < kMaxWriteBatch) {
      out.insert(out.end(), queue_.front().begin(), queue_.front().end());
      queue_.pop_front();
    }
    const size_t batch = out.size();
    lk.unlock();
    auto r = carrier_->Write(out);
    if (out.capacity() > 2 * kMaxWriteBatch) out = {};
    if (r.err) {
      Shutdown(r.err);
      return;
    }
    lk.lock();
    // Bytes are counted when queued and uncounted only after the write, so the two counts together
    // can never be less than the batch.
    TORVANE_ASSERT(batch <= queued_control_ + queued_data_, "mux: more sent than was queued");
    // Data and control share the batch; the counts only gate queueing, so the batch leaves
    // both (control first, it is small).
    size_t left = batch;
    // The split may be wrong but the sum stays right. If 1000 data bytes were written while 10
    // control bytes were queued, control drops to 0 and data keeps 10, which the next batch
    // removes.
    const size_t c = std::min(left, queued_control_);
    queued_control_ -= c;
    left -= c;
    queued_data_ -= std::min(left, queued_data_);
    send_cv_.notify_all();
  }
}

// An error before the first byte is passed on as it is, so an end between frames stays
// recognizable; after a partial read, any error becomes UnexpectedEOF. Bytes that arrive together
// with an error are used first, and a read of nothing without an error is retried.
Error FramedSession::ReadExact(std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    if (in_pos_ == in_end_) {
      auto r = carrier_->Read(in_);
      if (r.n == 0) {
        if (r.err) return got > 0 ? errors::UnexpectedEOF : r.err;
        continue;
      }
      in_pos_ = 0;
      in_end_ = r.n;
      last_recv_ = NowTicks();
    }
    const size_t take = std::min(p.size() - got, in_end_ - in_pos_);
    std::memcpy(p.data() + got, in_.data() + in_pos_, take);
    in_pos_ += take;
    got += take;
  }
  return Error();
}

Error FramedSession::Skip(size_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    const size_t take = std::min(n, sizeof scratch);
    if (Error e = ReadExact(std::span(scratch, take))) return e;
    n -= take;
  }
  return Error();
}

Result<size_t> FramedSession::ReadInto(const StreamPtr& stream, size_t n, size_t limit) {
  // Checked for the whole payload before any of it is read. With a limit of 262144 and 200000
  // bytes buffered, 62144 more pass and 62145 are refused.
  if (stream->Buffered() + n > limit) return ErrWindowExceeded;
  size_t kept = 0;
  while (n > 0) {
    if (in_pos_ == in_end_) {
      auto r = carrier_->Read(in_);
      if (r.n == 0) {
        // A payload is owed at this point, so even an EOF before its first byte counts as a
        // cut-off frame.
        if (r.err) return Is(r.err, errors::EOF_) ? errors::UnexpectedEOF : r.err;
        continue;
      }
      in_pos_ = 0;
      in_end_ = r.n;
      last_recv_ = NowTicks();
    }
    TORVANE_ASSERT(in_pos_ < in_end_ && in_end_ <= in_.size(), "mux: read-ahead out of bounds");
    const size_t take = std::min(n, in_end_ - in_pos_);
    // Only this task pushes, and readers only shrink the buffer: the limit checked above holds.
    if (stream->Push(std::span(in_.data() + in_pos_, take), SIZE_MAX) ==
        Stream::PushResult::kStored)
      kept += take;
    // Bytes the stream did not store are still taken off the carrier; otherwise the next header
    // would be read from the middle of this payload.
    in_pos_ += take;
    n -= take;
  }
  return kept;
}

// An id already in the table is refused as well, so a repeated open cannot replace a live stream.
bool FramedSession::AddIncoming(uint32_t id) {
  StreamPtr stream;
  {
    std::lock_guard lk(mu_);
    if (client_ || closed_ || streams_.count(id) > 0) return false;
    if (streams_.size() >= kMaxStreamsPerSession || backlog_.size() >= kAcceptBacklog) return false;
    stream = std::make_shared<Stream>(shared_from_this(), id, InitialCredit());
    Entry e;
    e.stream = stream;
    e.recv_window = InitialRecvWindow();
    streams_.emplace(id, e);
    backlog_.push_back(stream);
    accept_cv_.notify_all();
  }
  return true;
}

// Null means either an unknown id or an entry whose stream object is gone; only in the second case
// is copy filled. It is a snapshot, so changing it does not alter the table.
StreamPtr FramedSession::Find(uint32_t id, Entry* copy) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  if (copy) *copy = it->second;
  return it->second.stream.lock();
}

void FramedSession::Forget(uint32_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
}

}  // namespace torvane::transport::mux::detail
