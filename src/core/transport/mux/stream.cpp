/*
 * Moves bytes between a session and the users of one stream. Push copies incoming bytes into
 * pooled chunks, Read drains them and reports the count through Consumed, and Write cuts its data
 * into frames paid for with credit that AddCredit or PeerWindow refills. The state sits under mu_,
 * and a change that can end a wait notifies cv_, after which the waiter checks its conditions
 * again. Write and CloseWrite take write_mu_ before mu_ and keep it while calling the owner,
 * whereas mu_ is released first.
 */
#include "core/transport/mux/stream.h"

#include <algorithm>
#include <cstring>

#include "core/common/runtime/assert.h"

namespace torvane::transport::mux {

namespace {
constexpr size_t kSmallChunk = 4096;
}  // namespace

Stream::~Stream() {
  // A stream let go without Close still reports its unread bytes, so that smux version 1 regains
  // that room in its shared buffer.
  if (!closed_) owner_->StreamClosed(id_, fin_sent_, buffered_);
}

void Stream::Sleep(std::unique_lock<std::mutex>& lk, TimePoint d) {
  if (d == kNoDeadline) {
    cv_.wait(lk);
  } else {
    cv_.wait_until(lk, d);
  }
}

Stream::PushResult Stream::Push(std::span<const uint8_t> p, size_t limit) {
  return Push(std::span<const std::span<const uint8_t>>(&p, 1), limit);
}

Stream::PushResult Stream::Push(std::span<const std::span<const uint8_t>> parts, size_t limit) {
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::lock_guard lk(mu_);
  if (closed_ || err_) return PushResult::kDropped;  // nobody reads any more
  if (buffered_ + total > limit) return PushResult::kOverLimit;
  if (total == 0) return PushResult::kStored;
  size_t left = total;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // Chunks come from the buffer pool, so that a busy stream does not allocate per frame. A
    // frame joins the last chunk while it has room; a new chunk takes the rest of this push
    // (up to the largest pool class), and a small one 4 KiB, so that many tiny frames do not
    // cost a block each.
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < p.size()) {
      // On an empty queue, pieces of 100 and 6000 bytes ask for 6100 at once, if the largest pool
      // class allows it, and the second piece then joins the first.
      const size_t want = std::max({p.size(), kSmallChunk, std::min(left, pool::kMaxClassSize)});
      chunks_.push_back(pool::Get(static_cast<int64_t>(want)));
      chunks_.back().resize(0);
    }
    left -= p.size();
    auto& back = chunks_.back();
    const size_t at = back.size();
    back.resize(at + p.size());
    std::memcpy(back.data() + at, p.data(), p.size());
  }
  buffered_ += total;
  cv_.notify_all();
  return PushResult::kStored;
}

void Stream::RemoteFin() {
  std::lock_guard lk(mu_);
  remote_fin_ = true;
  cv_.notify_all();
}

void Stream::Fail(const Error& err) {
  {
    std::lock_guard lk(mu_);
    // The first failure is kept, so later ones do not change what callers see.
    if (!err_) err_ = err;
    cv_.notify_all();
  }
  // A write waiting inside the session does not sleep on cv_; the owner wakes it to ask
  // WriteBlocked again.
  owner_->WakeWriters();
}

Error Stream::WriteBlocked() const {
  std::lock_guard lk(mu_);
  if (closed_) return errors::NetClosing;
  if (err_) return err_;
  if (DeadlinePassed(write_deadline_)) return errors::Timeout;
  return Error();
}

TimePoint Stream::WriteDeadline() const {
  std::lock_guard lk(mu_);
  return write_deadline_;
}

void Stream::AddCredit(int64_t n) {
  std::lock_guard lk(mu_);
  if (credit_ != kUnlimited) credit_ = std::min<int64_t>(credit_ + n, INT32_MAX);
  cv_.notify_all();
}

void Stream::PeerWindow(uint32_t consumed, uint32_t window) {
  std::lock_guard lk(mu_);
  // The counters wrap at 32 bits on both sides; in flight is the difference modulo 2^32.
  const uint32_t inflight = static_cast<uint32_t>(written_) - consumed;
  // With written_ at 2^32 + 100 and consumed at 4294967290, 106 bytes are in flight, so a window
  // of 262144 leaves 262038. A window below the bytes in flight makes the credit negative, and
  // Write waits.
  credit_ = static_cast<int64_t>(window) - static_cast<int64_t>(inflight);
  cv_.notify_all();
}

size_t Stream::Buffered() const {
  std::lock_guard lk(mu_);
  return buffered_;
}

uint64_t Stream::Written() const {
  std::lock_guard lk(mu_);
  return written_;
}

net::IoResult Stream::Read(std::span<uint8_t> p) {
  size_t n = 0;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, errors::NetClosing};
      // Buffered bytes come before a failure, EOF or a passed deadline; only a local close
      // discards them.
      if (buffered_ > 0) break;
      if (err_) return {0, err_};
      if (remote_fin_) return {0, errors::EOF_};
      if (DeadlinePassed(read_deadline_)) return {0, errors::Timeout};
      if (p.empty()) return {};
      Sleep(lk, read_deadline_);
    }
    while (n < p.size() && !chunks_.empty()) {
      auto& front = chunks_.front();
      const size_t take = std::min(p.size() - n, front.size() - head_off_);
      std::memcpy(p.data() + n, front.data() + head_off_, take);
      n += take;
      head_off_ += take;
      if (head_off_ == front.size()) {
        chunks_.pop_front();
        head_off_ = 0;
      }
    }
    TORVANE_ASSERT(n <= buffered_ && (n > 0 || p.empty()),
                   "mux stream: the buffered count differs from the bytes held");
    buffered_ -= n;
  }
  if (n > 0) owner_->Consumed(id_, n);
  return {n, Error()};
}

net::IoResult Stream::Write(std::span<const uint8_t> p) {
  std::lock_guard wl(write_mu_);
  size_t done = 0;
  const size_t max_frame = owner_->MaxFrame();
  do {
    size_t take = 0;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (closed_) return {done, errors::NetClosing};
        if (err_) return {done, err_};
        if (fin_sent_) return {done, errors::ClosedPipe};
        if (DeadlinePassed(write_deadline_)) return {done, errors::Timeout};
        if (credit_ > 0 || p.empty()) break;
        Sleep(lk, write_deadline_);
      }
      take = std::min({p.size() - done, max_frame, static_cast<size_t>(credit_)});
      TORVANE_ASSERT(take > 0 || p.empty(), "mux stream: a write makes no progress");
      if (credit_ != kUnlimited) credit_ -= static_cast<int64_t>(take);
      // Counted before the frame goes out; otherwise a quick PeerWindow could name more consumed
      // than written, and the difference would wrap to a huge value.
      written_ += take;
    }
    if (p.empty()) return {};
    // On failure, done leaves this frame out, although its credit stays spent.
    if (Error e = owner_->SendData(id_, p.subspan(done, take), *this)) return {done, e};
    done += take;
  } while (done < p.size());
  return {done, Error()};
}

Error Stream::CloseWrite() {
  // Waits for a running Write, so the end of the stream follows its last frame.
  std::lock_guard wl(write_mu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::NetClosing;
    if (fin_sent_) return Error();
    fin_sent_ = true;
    cv_.notify_all();
  }
  return owner_->SendFin(id_);
}

// Does not take write_mu_, so it can interrupt a Write that is waiting for credit.
Error Stream::Close() {
  bool fin_sent = false;
  size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    // The owner needs the value from before this close, to know whether the peer must still be
    // told.
    fin_sent = fin_sent_;
    fin_sent_ = true;
    dropped = buffered_;
    chunks_.clear();
    buffered_ = 0;
    cv_.notify_all();
  }
  owner_->StreamClosed(id_, fin_sent, dropped);
  owner_->WakeWriters();
  return Error();
}

Error Stream::SetDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    read_deadline_ = write_deadline_ = t;
    cv_.notify_all();
  }
  owner_->WakeWriters();
  return Error();
}

Error Stream::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  cv_.notify_all();
  return Error();
}

Error Stream::SetWriteDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    write_deadline_ = t;
    cv_.notify_all();
  }
  owner_->WakeWriters();
  return Error();
}

}  // namespace torvane::transport::mux
