/*
 * Splits a write into pieces and holds each one until the clock reaches the time booked for the
 * pieces before it. Write picks a piece size, Book waits for the slot and moves next_ on, and then
 * the piece goes to the inner connection. Rate, deadline and closed flag share mu_, and a change
 * to one of them wakes the waiter through cv_.
 */
#include "core/transport/mux/paced.h"

#include <algorithm>

namespace torvane::transport::mux {

namespace {

constexpr size_t kMinPiece = 1024;
constexpr size_t kMaxPiece = 64 * 1024;

Duration TimeFor(size_t n, uint64_t rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(n) * 1e9 / static_cast<double>(rate))));
}

}  // namespace

PacedConn::PacedConn(net::ConnPtr inner, uint64_t rate)
    : net::ConnWrapper(std::move(inner)), rate_(rate) {}

void PacedConn::SetRate(uint64_t rate) {
  std::lock_guard lk(mu_);
  rate_ = rate;
  cv_.notify_all();
}

uint64_t PacedConn::Rate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

Error PacedConn::Book(size_t n) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return errors::NetClosing;
    if (rate_ == 0) return Error();
    const TimePoint now = Now();
    if (deadline_ != kNoDeadline && deadline_ <= now) return errors::Timeout;
    if (next_ <= now) {
      // At 1,000,000 B/s a 20,000-byte piece moves next_ to 20 ms from now. Counting from now, not
      // from the old next_, is what drops idle time.
      next_ = now + TimeFor(n, rate_);
      return Error();
    }
    // Not booked yet: a new rate, a moved deadline or Close is seen on waking.
    const TimePoint until = deadline_ == kNoDeadline ? next_ : std::min(next_, deadline_);
    cv_.wait_until(lk, until);
  }
}

net::IoResult PacedConn::Write(std::span<const uint8_t> p) {
  std::lock_guard w(write_mu_);
  size_t done = 0;
  if (p.empty()) return inner_->Write(p);
  while (done < p.size()) {
    size_t piece = p.size() - done;
    {
      std::lock_guard lk(mu_);
      // Below 51,200 B/s the floor of 1024 bytes sets the piece; above 3,276,800 B/s the 64 KiB
      // cap does.
      if (rate_ > 0) piece = std::min(piece, std::clamp<size_t>(rate_ / 50, kMinPiece, kMaxPiece));
    }
    if (Error e = Book(piece)) return {done, e};
    auto r = inner_->Write(p.subspan(done, piece));
    done += r.n;
    if (r.err) return {done, r.err};
  }
  return {done, Error()};
}

Error PacedConn::Close() {
  {
    // Does not take write_mu_: a Write waiting in Book holds it, and this call has to wake that
    // Write.
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  return inner_->Close();
}

Error PacedConn::SetDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    deadline_ = t;
    cv_.notify_all();
  }
  return inner_->SetDeadline(t);
}

Error PacedConn::SetWriteDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    deadline_ = t;
    cv_.notify_all();
  }
  return inner_->SetWriteDeadline(t);
}

}  // namespace torvane::transport::mux
