#include "core/common/http2/body.h"

#include <algorithm>
#include <cstring>

namespace torvane::http2 {
namespace {

bool Passed(TimePoint deadline) { return deadline != kNoDeadline && Now() >= deadline; }

}  // namespace

net::IoResult Body::Write(std::span<const uint8_t> p) { return Write({}, p); }

net::IoResult Body::Write(std::span<const uint8_t> head, std::span<const uint8_t> p) {
  size_t done = 0;
  {
    std::lock_guard lk(mu_);
    if (!err_ && !write_closed_ && Passed(write_deadline_)) return {0, errors::Timeout};
  }
  bool head_out = head.empty();
  while (done < p.size() || !head_out || p.empty()) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (err_) return {done, err_};
      if (write_closed_) return {done, errors::ClosedPipe};
      if (buf_.size() - off_ < capacity_) break;
      if (Passed(write_deadline_)) return {done, errors::Timeout};
      cv_.wait_until(lk, write_deadline_);
    }
    if (p.empty() && head_out) return {};
    if (off_ > 0 && off_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
    // The head goes in with the first piece, so the reader never sees it alone.
    if (!head_out) {
      buf_.insert(buf_.end(), head.begin(), head.end());
      head_out = true;
    }
    const size_t room = capacity_ - std::min(capacity_, buf_.size() - off_);
    const size_t n = std::min(p.size() - done, std::max<size_t>(room, 1));
    buf_.insert(buf_.end(), p.begin() + static_cast<std::ptrdiff_t>(done),
                p.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    cv_.notify_all();
    lk.unlock();
    NotifyData();
    if (p.empty()) return {};
  }
  return {done, {}};
}

net::IoResult Body::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  size_t n = 0;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (err_) return {0, err_};
      if (off_ < buf_.size()) break;
      if (write_closed_) return {0, errors::EOF_};
      if (Passed(read_deadline_)) return {0, errors::Timeout};
      cv_.wait_until(lk, read_deadline_);
    }
    n = std::min(p.size(), buf_.size() - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    cv_.notify_all();
  }
  std::shared_ptr<const std::function<void(size_t)>> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_consumed_;
  }
  if (fn) (*fn)(n);
  return {n, {}};
}

void Body::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (write_closed_ || err_) return;
    write_closed_ = true;
    cv_.notify_all();
  }
  NotifyData();
}

size_t Body::Fail(Error err) {
  size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(err);
    dropped = buf_.size() - off_;
    buf_.clear();
    buf_.shrink_to_fit();
    off_ = 0;
    cv_.notify_all();
  }
  NotifyData();
  if (dropped > 0) {
    std::shared_ptr<const std::function<void(size_t)>> fn;
    {
      std::lock_guard lk(mu_);
      fn = on_consumed_;
    }
    if (fn) (*fn)(dropped);
  }
  return dropped;
}

void Body::NotifyData() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_data_;
  }
  if (fn) (*fn)();
}

void Body::SetOnData(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_data_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
}

void Body::SetOnConsumed(std::function<void(size_t)> fn) {
  std::lock_guard lk(mu_);
  on_consumed_ = fn ? std::make_shared<const std::function<void(size_t)>>(std::move(fn)) : nullptr;
}

void Body::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  cv_.notify_all();
}

void Body::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  cv_.notify_all();
}

void Body::Push(std::span<const uint8_t> p) {
  std::lock_guard lk(mu_);
  if (err_ || p.empty()) return;
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  buf_.insert(buf_.end(), p.begin(), p.end());
  cv_.notify_all();
}

Body::Take Body::TryRead(std::span<uint8_t> p) {
  Take t;
  {
    std::lock_guard lk(mu_);
    if (err_) {
      t.err = err_;
      return t;
    }
    t.n = std::min(p.size(), buf_.size() - off_);
    if (t.n > 0) std::memcpy(p.data(), buf_.data() + off_, t.n);
    off_ += t.n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    t.eof = write_closed_ && off_ == buf_.size();
    t.wait = t.n == 0 && !t.eof;
    if (t.n > 0) cv_.notify_all();
  }
  if (t.n > 0) {
    std::shared_ptr<const std::function<void(size_t)>> fn;
    {
      std::lock_guard lk(mu_);
      fn = on_consumed_;
    }
    if (fn) (*fn)(t.n);
  }
  return t;
}

size_t Body::Buffered() const {
  std::lock_guard lk(mu_);
  return buf_.size() - off_;
}

bool Body::Failed() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(err_);
}

}  // namespace torvane::http2
