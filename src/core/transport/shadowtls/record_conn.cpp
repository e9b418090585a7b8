#include "core/transport/shadowtls/record_conn.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/common/runtime/task.h"

namespace torvane::transport::shadowtls {

RecordConn::RecordConn(std::shared_ptr<RecordReader> reader, Bytes first)
    : reader_(std::move(reader)), raw_(reader_->Conn()), first_(std::move(first)) {
  pending_ = first_;
}

namespace {
constexpr uint64_t kReadAheadAfter = 1 << 20;
// The most memory the read-ahead holds: receive buffers count whole, so that a peer sending
// small records one at a time cannot make the task hold a large buffer for each.
constexpr size_t kReadAheadBytes = 512 * 1024;
// The data of a receive that fills less than this share of its buffer is copied out into a
// buffer of its size; a fuller one is handed over as it is, without a copy.
constexpr size_t kHandOverShare = 2;  // one half
// A reader waiting for the task's data is woken once this much is ahead, or sooner when the task
// itself is about to wait (for the connection or for room), not for each receive: one wake-up
// (another core's) for several receives while the connection keeps bytes queued.
constexpr size_t kWakeReaderAt = 128 * 1024;
}  // namespace

void RecordConn::StartReadAhead() {
  std::lock_guard lk(ahead_mu_);
  if (ahead_running_ || ahead_stop_) return;
  ahead_running_ = true;
  ahead_err_ = Error();
  if (TryStartTask("record-read-ahead", [this] { ReadAheadLoop(); })) ahead_running_ = false;
}

void RecordConn::WakeReadersOfHeld() {
  std::unique_lock lk(ahead_mu_);
  const bool wake = ahead_readers_waiting_ > 0 && !ahead_.empty();
  lk.unlock();
  if (wake) ahead_cv_.notify_all();
}

void RecordConn::ReadAheadLoop() {
  reader_->SetBeforeWait([this] { WakeReadersOfHeld(); });
  for (;;) {
    {
      std::unique_lock lk(ahead_mu_);
      if (ahead_held_ >= kReadAheadBytes) {
        if (ahead_readers_waiting_ > 0) ahead_cv_.notify_all();
        // Woken once the reader has taken half of it: one wake for several reads.
        ahead_task_waits_ = true;
        ahead_cv_.wait(lk, [&] { return ahead_stop_ || ahead_held_ <= kReadAheadBytes / 2; });
        ahead_task_waits_ = false;
      }
      if (ahead_stop_) break;
    }
    // The next record that carries data (waited for), then those already received: views into
    // the record layer's receive buffer, which stays put until the next read of the connection.
    Ahead next;
    size_t bytes = 0;
    ByteView data;
    Error e = NextData(data, true);
    while (!e && !data.empty()) {
      next.parts.push_back(data);
      bytes += data.size();
      data = {};  // left as it is when nothing more has arrived
      e = NextData(data, false);
    }
    if (bytes) {
      pool::Buffer received = reader_->TakeBuffer();
      if (bytes * kHandOverShare >= received.size()) {
        next.buf = std::move(received);
      } else {
        next.buf = pool::Get(static_cast<int64_t>(bytes));
        size_t at = 0;
        for (ByteView part : next.parts) {
          std::memcpy(next.buf.data() + at, part.data(), part.size());
          at += part.size();
        }
        next.parts.assign(1, ByteView(next.buf.data(), bytes));
      }
      next.held = next.buf.capacity();
      std::unique_lock lk(ahead_mu_);
      ahead_held_ += next.held;
      ahead_.push_back(std::move(next));
      // Woken after the unlock, so that a reader resumed on another worker does not find the
      // lock held and sleep on it (this connection lives while the task runs).
      const bool wake = ahead_readers_waiting_ > 0 && ahead_held_ >= kWakeReaderAt;
      lk.unlock();
      if (wake) ahead_cv_.notify_all();
    }
    if (e) {
      std::lock_guard lk(ahead_mu_);
      ahead_err_ = e;
      break;
    }
  }
  reader_->SetBeforeWait(nullptr);
  std::lock_guard lk(ahead_mu_);
  ahead_running_ = false;
  ahead_cv_.notify_all();
}

bool RecordConn::ReadAhead(std::span<uint8_t> p, net::IoResult& out) {
  std::unique_lock lk(ahead_mu_);
  for (;;) {
    if (!ahead_.empty()) {
      // The pieces are copied outside the lock, so that the task's next hand-off does not wait
      // for the copy: only this read (under the read lock) takes from the front, and the task
      // only appends, which leaves a deque's elements, and the parts they hold, where they are.
      struct Piece {
        const uint8_t* data;
        size_t len;
      };
      constexpr size_t kMaxPieces = 16;
      Piece pieces[kMaxPieces];
      size_t count = 0, n = 0, part = ahead_part_, at = ahead_at_;
      for (auto it = ahead_.begin(); it != ahead_.end() && n < p.size() && count < kMaxPieces;
           ++it) {
        for (; part < it->parts.size() && n < p.size() && count < kMaxPieces; ++part) {
          const ByteView d = it->parts[part];
          const size_t k = std::min(p.size() - n, d.size() - at);
          pieces[count++] = {d.data() + at, k};
          n += k;
          at = 0;
        }
        part = 0;
      }
      lk.unlock();
      size_t to = 0;
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(p.data() + to, pieces[i].data, pieces[i].len);
        to += pieces[i].len;
      }
      std::vector<pool::Buffer> done;  // given back outside the lock
      lk.lock();
      for (size_t left = n; left > 0;) {
        Ahead& front = ahead_.front();
        const ByteView d = front.parts[ahead_part_];
        const size_t k = std::min(left, d.size() - ahead_at_);
        left -= k;
        ahead_at_ += k;
        if (ahead_at_ < d.size()) break;
        ahead_at_ = 0;
        if (++ahead_part_ < front.parts.size()) continue;
        ahead_part_ = 0;
        ahead_held_ -= front.held;
        done.push_back(std::move(front.buf));
        ahead_.pop_front();
      }
      const bool wake = ahead_task_waits_ && ahead_held_ <= kReadAheadBytes / 2;
      lk.unlock();  // the task is woken outside the lock, as in its hand-offs
      if (wake) ahead_cv_.notify_all();
      out = {n, Error()};
      return true;
    }
    if (reads_ended_.load()) {
      out = {0, errors::NetClosing};
      return true;
    }
    if (ahead_err_) {
      Error e = ahead_err_;
      // A deadline stopped the task: handed out once, then reads go on here.
      if (e.Timeout())
        ahead_err_ = Error();
      else
        read_err_ = e;
      out = {0, e};
      return true;
    }
    if (!ahead_running_) return false;
    ++ahead_readers_waiting_;
    ahead_cv_.wait(lk);
    --ahead_readers_waiting_;
  }
}

size_t RecordConn::ReadAheadHeld() {
  std::lock_guard lk(ahead_mu_);
  return ahead_held_;
}

void RecordConn::StopReadAhead() {
  std::unique_lock lk(ahead_mu_);
  if (!ahead_running_) return;
  ahead_stop_ = true;
  ahead_cv_.notify_all();
  raw_->SetReadDeadline(Now() - std::chrono::seconds(1));  // ends a waiting read
  ahead_cv_.wait(lk, [&] { return !ahead_running_; });
}

void RecordConn::EndReads() {
  reads_ended_.store(true);
  raw_->SetReadDeadline(Now() - std::chrono::seconds(1));  // wakes a waiting read
}

net::IoResult RecordConn::Read(std::span<uint8_t> p) {
  std::lock_guard lk(read_mu_);
  if (reads_ended_.load()) return {0, errors::NetClosing};
  if (p.empty()) return {};
  if (read_ahead_ && handed_ >= kReadAheadAfter) {
    net::IoResult r;
    if (ReadAhead(p, r)) return r;
  }
  size_t filled = 0;
  for (;;) {
    if (!pending_.empty()) {
      const size_t n = std::min(p.size() - filled, pending_.size());
      std::memcpy(p.data() + filled, pending_.data(), n);
      pending_ = pending_.subspan(n);
      filled += n;
      if (filled == p.size()) break;
    }
    if (read_err_) break;
    if (!first_.empty()) {
      first_ = Bytes();  // handed out; records follow
      pending_ = {};
    }
    // The first record may be waited for; after it, only records already here are taken.
    ByteView data;
    if (Error e = NextData(data, filled == 0)) {
      if (reads_ended_.load()) e = errors::NetClosing;
      // A deadline leaves the record being read where it was; anything else ends the stream
      // (after the data handed out before it).
      if (!e.Timeout()) read_err_ = e;
      if (filled == 0) return {0, e};
      break;
    }
    if (data.empty()) break;
    pending_ = data;
  }
  if (filled == 0) return {0, read_err_};
  if (read_ahead_) {
    handed_ += filled;
    // A busy stream: the records after this read are opened ahead of the next.
    if (handed_ >= kReadAheadAfter && pending_.empty() && first_.empty()) StartReadAhead();
  }
  return {filled, Error()};
}

Error RecordConn::WaitReadable() {
  {
    std::unique_lock lk(ahead_mu_);
    if (ahead_running_ || !ahead_.empty() || ahead_err_) {
      ++ahead_readers_waiting_;
      ahead_cv_.wait(lk, [&] { return !ahead_.empty() || ahead_err_ || !ahead_running_; });
      --ahead_readers_waiting_;
      return Error();
    }
  }
  {
    std::lock_guard lk(read_mu_);
    if (!pending_.empty() || read_err_ || reader_->Holding()) return Error();
  }
  return raw_->WaitReadable();
}

}  // namespace torvane::transport::shadowtls
