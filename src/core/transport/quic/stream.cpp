// Streams: the application's reads and writes, half-close and cancellation, flow-control
// credit as the reader consumes, and the removal of streams both sides are done with.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/transport/quic/conn_impl.h"

namespace torvane::transport::quic::detail {

namespace {

const Error ErrReadSendOnly = Error::Sentinel("quic: read on a send-only stream");
const Error ErrWriteReceiveOnly = Error::Sentinel("quic: write on a receive-only stream");

bool Expired(TimePoint deadline) { return deadline != kNoDeadline && Now() >= deadline; }

}  // namespace

std::shared_ptr<StreamState> ConnectionImpl::NewStream(uint64_t id, bool local) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = local;
  const bool bidi = (id & 2) == 0;
  s->has_send = bidi || local;
  s->has_recv = bidi || !local;
  if (s->has_send)
    s->send_max = !bidi   ? peer_params_.initial_max_stream_data_uni
                  : local ? peer_params_.initial_max_stream_data_bidi_remote
                          : peer_params_.initial_max_stream_data_bidi_local;
  if (s->has_recv) {
    s->recv_window = setup_.config.InitialStreamReceiveWindow;
    s->recv_max = s->recv_window;
  }
  streams_[id] = s;
  return s;
}

void ConnectionImpl::MaybeRemoveStream(const std::shared_ptr<StreamState>& s) {
  // A stream the peer opened stays until Accept has handed it out.
  if (s->removed || (!s->local && !s->accepted)) return;
  const bool send_done = !s->has_send || s->fin_acked || s->reset_acked;
  const bool recv_done = !s->has_recv || s->eof_read || s->peer_reset_code.has_value() ||
                         (s->stop_code && s->final_size);
  if (!send_done || !recv_done) return;
  s->removed = true;
  streams_.erase(s->id);
  if (!s->local) {
    const bool bidi = (s->id & 2) == 0;
    ++(bidi ? closed_remote_bidi_ : closed_remote_uni_);
    max_streams_pending_[bidi ? 0 : 1] = true;
    MarkDirty();
  }
}

void ConnectionImpl::QueueStream(const std::shared_ptr<StreamState>& s) {
  if (!s->queued) {
    s->queued = true;
    send_queue_.push_back(s);
  }
  MarkDirty();
}

// Bytes of a stream that will never be read give their connection credit back at once.
void ConnectionImpl::Abandon(StreamState& s) {
  {
    std::lock_guard rl(s.recv_mu);
    recv_consumed_ += s.recv_highest - s.recv.ReadOffset();
    s.recv.Discard(s.recv_highest);
  }
  MaybeUpdateConnectionWindow(Now());
}

// Reads with the stream's receive lock alone while the stream is open and its reader only
// waits for bytes: copies out what is there in short turns (the packet reader, which takes the
// lock to add bytes, never waits long), or waits for bytes on the read variable. Whatever else
// (the end of the stream, a reset, a deadline, the connection's end, a limit due to be raised)
// goes to the connection's lock: nullopt when nothing was read.
std::optional<net::IoResult> ConnectionImpl::ReadAside(const std::shared_ptr<StreamState>& s,
                                                       std::span<uint8_t> p) {
  constexpr size_t kTurn = 16 * 1024;  // the most copied in one hold of the lock
  size_t n = 0;
  bool more = true;
  std::unique_lock rl(s->recv_mu, std::defer_lock);
  LockShort(rl);
  for (;;) {
    if (s->closed || s->stop_code || s->peer_reset_code || s->conn_ended ||
        Expired(s->read_deadline))
      break;
    const uint64_t at = s->recv.ReadOffset();
    const uint64_t shown = s->recv_visible > at ? s->recv_visible - at : 0;
    const size_t k = s->recv.Read(
        p.subspan(n, static_cast<size_t>(std::min<uint64_t>({kTurn, p.size() - n, shown}))));
    n += k;
    const uint64_t off = s->recv.ReadOffset();
    if (k > 0) {
      more = off < s->recv_update_at && !(s->final_size && off == *s->final_size);
      if (!more || n == p.size()) break;
      rl.unlock();
      LockShort(rl);
      continue;
    }
    if (n > 0 || (s->final_size && off >= *s->final_size)) break;
    s->read_cv.wait_until(rl, s->read_deadline);
  }
  rl.unlock();
  if (n == 0) return std::nullopt;
  // Counted before the budget is taken down: a fold in between only brings the connection's
  // update forward.
  read_unfolded_.fetch_add(n, std::memory_order_relaxed);
  const int64_t left = read_budget_.fetch_sub(static_cast<int64_t>(n)) - static_cast<int64_t>(n);
  if (!more || left <= 0) {
    std::unique_lock lk(mu_);
    ReadDone(s, lk);
  }
  return net::IoResult{n, {}};
}

net::IoResult ConnectionImpl::StreamRead(const std::shared_ptr<StreamState>& s,
                                         std::span<uint8_t> p) {
  if (!s->has_recv) return {0, ErrReadSendOnly};
  if (!p.empty()) {
    if (auto r = ReadAside(s, p)) return *r;
  }
  std::unique_lock lk(mu_);
  net::IoResult out;
  for (;;) {
    if (s->closed) {
      out.err = errors::NetClosing;
      break;
    }
    if (s->stop_code) {
      out.err = StreamError(s->id, *s->stop_code, false);
      break;
    }
    if (s->peer_reset_code) {
      out.err = StreamError(s->id, *s->peer_reset_code, true);
      break;
    }
    if (p.empty()) break;
    if (Expired(s->read_deadline)) {
      out.err = errors::Timeout;
      break;
    }
    size_t n = 0;
    uint64_t off = 0;
    {
      std::lock_guard rl(s->recv_mu);
      n = s->recv.Read(p);
      off = s->recv.ReadOffset();
    }
    if (n > 0) {
      out.n = n;
      recv_consumed_ += n;
      ReadDone(s, lk);
      break;
    }
    if (s->final_size && off >= *s->final_size) {
      s->eof_read = true;
      MaybeRemoveStream(s);
      out.err = errors::EOF_;
      break;
    }
    if (phase_ >= Phase::Closing) {
      out.err = close_err_;
      break;
    }
    if (Expired(s->read_deadline)) {
      out.err = errors::Timeout;
      break;
    }
    if (RunDeferred(lk)) continue;  // the lock was let go: look again before waiting
    s->read_cv.wait_until(lk, s->read_deadline);
  }
  RunDeferred(lk);
  return out;
}

net::IoResult ConnectionImpl::StreamWrite(const std::shared_ptr<StreamState>& s,
                                          std::span<const uint8_t> p) {
  std::unique_lock lk(mu_);
  if (!s->has_send) return {0, ErrWriteReceiveOnly};
  net::IoResult out;
  for (;;) {
    if (s->write_closed) {
      out.err = errors::NetClosing;
      break;
    }
    if (s->reset_code) {
      out.err = StreamError(s->id, *s->reset_code, !!s->peer_stop_code);
      break;
    }
    if (phase_ >= Phase::Closing) {
      out.err = close_err_;
      break;
    }
    if (out.n == p.size()) break;
    if (Expired(s->write_deadline)) {
      out.err = errors::Timeout;
      break;
    }
    const uint64_t buffered = s->send.Unacked();
    if (buffered < kStreamSendBuffer) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(kStreamSendBuffer - buffered, p.size() - out.n));
      s->send.Write(p.subspan(out.n, n));
      out.n += n;
      QueueStream(s);
      ScheduleLocked();
      continue;
    }
    if (Expired(s->write_deadline)) {
      out.err = errors::Timeout;
      break;
    }
    if (RunDeferred(lk)) continue;
    s->write_cv.wait_until(lk, s->write_deadline);
  }
  RunDeferred(lk);
  return out;
}

Error ConnectionImpl::StreamCloseWrite(const std::shared_ptr<StreamState>& s) {
  std::unique_lock lk(mu_);
  if (!s->has_send) return ErrWriteReceiveOnly;
  if (!s->write_closed) {
    s->write_closed = true;
    if (!s->reset_code && phase_ < Phase::Closing) {
      s->fin_queued = true;
      QueueStream(s);
      ScheduleLocked();
    }
    s->write_cv.notify_all();
  }
  RunDeferred(lk);
  return Error();
}

Error ConnectionImpl::StreamClose(const std::shared_ptr<StreamState>& s) {
  std::unique_lock lk(mu_);
  if (s->closed) return Error();
  {
    std::lock_guard rl(s->recv_mu);
    s->closed = true;
  }
  if (s->has_send && !s->write_closed) {
    s->write_closed = true;
    if (!s->reset_code && phase_ < Phase::Closing) {
      s->fin_queued = true;
      QueueStream(s);
    }
  }
  uint64_t read_off = 0;
  {
    std::lock_guard rl(s->recv_mu);
    read_off = s->recv.ReadOffset();
  }
  const bool peer_done =
      s->eof_read || s->peer_reset_code || (s->final_size && read_off >= *s->final_size);
  if (s->has_recv && !peer_done && !s->stop_code && phase_ < Phase::Closing) {
    // We read no more: the peer stops sending, and what it sent gives its credit back.
    {
      std::lock_guard rl(s->recv_mu);
      s->stop_code = 0;
    }
    QueueControl(ControlFrame{frame::kStopSending, s->id, 0});
    Abandon(*s);
  }
  s->read_cv.notify_all();
  s->write_cv.notify_all();
  MaybeRemoveStream(s);
  if (dirty_) ScheduleLocked();
  RunDeferred(lk);
  return Error();
}

void ConnectionImpl::ResetStreamLocked(StreamState& s, uint64_t code) {
  if (!s.has_send || s.reset_code || s.fin_acked) return;
  s.reset_code = code;
  // The final size is what flow control counted: every byte ever sent.
  const uint64_t final_size = s.send.SendOffset();
  s.send.Drop();
  QueueControl(ControlFrame{frame::kResetStream, s.id, code, final_size});
  s.write_cv.notify_all();
}

void ConnectionImpl::StreamCancelWrite(const std::shared_ptr<StreamState>& s, uint64_t code) {
  std::unique_lock lk(mu_);
  if (phase_ < Phase::Closing) {
    ResetStreamLocked(*s, code);
    ScheduleLocked();
  }
  RunDeferred(lk);
}

void ConnectionImpl::StreamCancelRead(const std::shared_ptr<StreamState>& s, uint64_t code) {
  std::unique_lock lk(mu_);
  if (s->has_recv && !s->stop_code && !s->eof_read && !s->peer_reset_code &&
      phase_ < Phase::Closing) {
    {
      std::lock_guard rl(s->recv_mu);
      s->stop_code = code;
    }
    QueueControl(ControlFrame{frame::kStopSending, s->id, code});
    Abandon(*s);
    s->read_cv.notify_all();
    MaybeRemoveStream(s);
    ScheduleLocked();
  }
  RunDeferred(lk);
}

Error ConnectionImpl::StreamSetDeadline(const std::shared_ptr<StreamState>& s, TimePoint t,
                                        bool read, bool write) {
  std::lock_guard lk(mu_);
  if (read) {
    std::lock_guard rl(s->recv_mu);
    s->read_deadline = t;
    s->read_cv.notify_all();
  }
  if (write) {
    s->write_deadline = t;
    s->write_cv.notify_all();
  }
  return Error();
}

void ConnectionImpl::ReadDone(const std::shared_ptr<StreamState>& s,
                              std::unique_lock<std::mutex>& lk) {
  const TimePoint now = Now();
  // Raised credit waits for the next packet we send (the acknowledgement of the data still
  // coming) unless the peer is about to run out of it.
  const bool stream_short = s->recv_max - s->recv_highest < s->recv_window / 4;
  const bool conn_short = recv_max_data_ - recv_highest_total_ < recv_window_ / 4;
  MaybeUpdateStreamWindow(*s, now);
  MaybeUpdateConnectionWindow(now);
  uint64_t off = 0;
  {
    std::lock_guard rl(s->recv_mu);
    off = s->recv.ReadOffset();
  }
  bool ended = false;
  if (s->final_size && off == *s->final_size && !s->eof_read) {
    s->eof_read = true;
    ended = true;
    MaybeRemoveStream(s);
  }
  if (dirty_ && (stream_short || conn_short || ended)) ScheduleLocked();
  RunDeferred(lk);
}

void ConnectionImpl::MaybeUpdateStreamWindow(StreamState& s, TimePoint now) {
  std::lock_guard rl(s.recv_mu);
  if (!s.has_recv || s.final_size || s.stop_code) {
    s.recv_update_at = UINT64_MAX;
    return;
  }
  const uint64_t read = s.recv.ReadOffset();
  if (s.recv_max - read > s.recv_window / 2) {
    s.recv_update_at = s.recv_max - s.recv_window / 2;
    return;
  }
  // A reader that used half the window within two round trips is held back by it: it grows.
  if (s.window_epoch != TimePoint{} && now - s.window_epoch < 2 * rtt_.SmoothedOrInitialRTT()) {
    s.recv_window = std::min<uint64_t>(2 * s.recv_window, setup_.config.MaxStreamReceiveWindow);
    // The connection's window stays ahead of its streams'.
    const uint64_t want = s.recv_window * 3 / 2;
    if (recv_window_ < want)
      recv_window_ = std::min<uint64_t>(want, setup_.config.MaxConnectionReceiveWindow);
  }
  s.window_epoch = now;
  s.recv_max = read + s.recv_window;
  s.recv_update_at = s.recv_max - s.recv_window / 2;
  if (!s.max_data_pending) {
    s.max_data_pending = true;
    window_updates_.push_back(s.id);
  }
  MarkDirty();
}

void ConnectionImpl::MaybeUpdateConnectionWindow(TimePoint now) {
  recv_consumed_ += read_unfolded_.exchange(0);
  const auto set_budget = [this] {
    read_budget_.store(static_cast<int64_t>(recv_max_data_ - recv_window_ / 2) -
                       static_cast<int64_t>(recv_consumed_));
  };
  if (recv_max_data_ - recv_consumed_ > recv_window_ / 2) {
    set_budget();
    return;
  }
  if (conn_window_epoch_ != TimePoint{} &&
      now - conn_window_epoch_ < 2 * rtt_.SmoothedOrInitialRTT())
    recv_window_ = std::min<uint64_t>(2 * recv_window_, setup_.config.MaxConnectionReceiveWindow);
  conn_window_epoch_ = now;
  recv_max_data_ = recv_consumed_ + recv_window_;
  set_budget();
  max_data_pending_ = true;
  MarkDirty();
}

}  // namespace torvane::transport::quic::detail
