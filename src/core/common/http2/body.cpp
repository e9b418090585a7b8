/*
 * A bounded byte queue between a writer and a reader that can later be connected directly to a
 * BodySink for writes (Divert) or a BodySource for reads (Attach). Bytes already queued go out
 * first in both cases, so the order of the stream is kept. mu_ guards the state and the queue,
 * whose unread part starts at off_; wmu_ puts sink writes in order and rmu_ source reads, and both
 * are taken before mu_. The first error given to Fail sticks and replaces the errors of the sink
 * or source. Callbacks run without mu_, so they may call back into the Body.
 */
#include "core/common/http2/body.h"

#include <algorithm>
#include <cstring>

namespace torvane::http2 {
namespace {

bool Passed(TimePoint deadline) { return deadline != kNoDeadline && Now() >= deadline; }

}  // namespace

net::IoResult Body::Write(std::span<const uint8_t> p) { return Write({}, p); }

net::IoResult Body::Write(std::span<const uint8_t> head, std::span<const uint8_t> p) {
  std::shared_ptr<BodySink> sink;
  {
    std::lock_guard lk(mu_);
    sink = sink_;
  }
  if (sink) return WriteToSink(sink, head, p);
  bool head_out = head.empty();
  bool diverted = false;
  net::IoResult r = WriteQueue(head, p, head_out, diverted);
  {
    std::lock_guard lk(mu_);
    sink = sink_;
  }
  if (!sink) return r;
  if (diverted) {
    // The body was diverted while this write waited for room: the rest goes to the sink.
    net::IoResult rest =
        WriteToSink(sink, head_out ? std::span<const uint8_t>() : head, p.subspan(r.n));
    return {r.n + rest.n, rest.err};
  }
  // Diverted after these bytes were queued: they follow the flush at once.
  std::lock_guard wl(wmu_);
  if (Error e = FlushToSink(*sink); e && !r.err) r.err = e;
  return r;
}

net::IoResult Body::WriteQueue(std::span<const uint8_t> head, std::span<const uint8_t> p,
                               bool& head_out, bool& diverted) {
  size_t done = 0;
  {
    // A deadline that has passed fails the write even when there is room. A failed or closed body
    // is left to the loop below, so that its own error is reported instead of a timeout.
    std::lock_guard lk(mu_);
    if (!err_ && !write_closed_ && Passed(write_deadline_)) return {0, errors::Timeout};
  }
  // An empty p still makes one pass, to report the state of the body and to queue a head that has
  // no payload.
  while (done < p.size() || !head_out || p.empty()) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (err_) return {done, err_};
      if (write_closed_) return {done, errors::ClosedPipe};
      if (sink_) {
        diverted = true;
        return {done, {}};
      }
      if (buf_.size() - off_ < capacity_) break;
      if (Passed(write_deadline_)) return {done, errors::Timeout};
      cv_.wait_until(lk, write_deadline_);
    }
    if (p.empty() && head_out) return {};
    // Dropping the read part only once it is at least half of the buffer keeps the move cheap:
    // with 100 bytes and off_ 60, 40 are moved; with off_ 40 nothing is.
    if (off_ > 0 && off_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
    // The head goes in with the first piece, so the reader never sees it alone.
    if (!head_out) {
      buf_.insert(buf_.end(), head.begin(), head.end());
      head_out = true;
    }
    // The head may push the queue past capacity_, and one payload byte still goes with it. With
    // capacity 10, 8 bytes queued and a head of 5, room is 0 and n is 1, which leaves 14 queued.
    const size_t room = capacity_ - std::min(capacity_, buf_.size() - off_);
    const size_t n = std::min(p.size() - done, std::max<size_t>(room, 1));
    buf_.insert(buf_.end(), p.begin() + static_cast<std::ptrdiff_t>(done),
                p.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    cv_.notify_all();
    // NotifyData takes mu_ itself, so the lock must be released first.
    lk.unlock();
    NotifyData();
    if (p.empty()) return {};
  }
  return {done, {}};
}

net::IoResult Body::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  size_t n = 0;
  std::shared_ptr<BodySource> source;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      // The order of these checks matters: queued bytes come before the source and before the end
      // of the stream, and once a source is attached it decides the end, not write_closed_.
      if (err_) return {0, err_};
      if (off_ < buf_.size()) break;
      if (source_) {
        source = source_;
        break;
      }
      if (write_closed_) return {0, errors::EOF_};
      if (Passed(read_deadline_)) return {0, errors::Timeout};
      cv_.wait_until(lk, read_deadline_);
    }
    if (!source) {
      n = std::min(p.size(), buf_.size() - off_);
      std::memcpy(p.data(), buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      cv_.notify_all();
    }
  }
  if (source) {
    std::lock_guard rl(rmu_);
    {
      // The body may have failed while this read waited for another one to release rmu_.
      std::lock_guard lk(mu_);
      if (err_) return {0, err_};
    }
    net::IoResult r = source->Read(p);
    if (r.err) {
      // A failure of the body (which woke this read) reads as itself.
      std::lock_guard lk(mu_);
      if (err_) r.err = err_;
    }
    return r;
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
  std::shared_ptr<BodySink> sink;
  {
    // The flag is set and sink_ read in one locked step, as Divert does the other way round. So
    // whichever comes second sees both and closes the sink, after the queue has been flushed.
    std::lock_guard lk(mu_);
    if (write_closed_ || err_) return;
    write_closed_ = true;
    sink = sink_;
    cv_.notify_all();
  }
  if (sink) {
    std::lock_guard wl(wmu_);
    if (!sink_closed_ && !FlushToSink(*sink)) {
      sink_closed_ = true;
      sink->CloseWrite();
    }
  }
  NotifyData();
}

size_t Body::Fail(Error err) {
  size_t dropped = 0;
  std::shared_ptr<BodySink> sink;
  std::shared_ptr<BodySource> source;
  Error first;
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      err_ = std::move(err);
      first = err_;
      // Set only for the first failure, so a later Fail does not abort the sink or source again.
      sink = sink_;
      source = source_;
    }
    dropped = buf_.size() - off_;
    buf_.clear();
    buf_.shrink_to_fit();
    off_ = 0;
    cv_.notify_all();
  }
  // Called without wmu_, because a write blocked inside the sink holds it and Abort has to reach
  // the sink meanwhile.
  if (sink) sink->Abort(first);
  if (source) source->Abort(first);
  NotifyData();
  if (dropped > 0) {
    std::shared_ptr<const std::function<void(size_t)>> fn;
    {
      std::lock_guard lk(mu_);
      fn = on_consumed_;
    }
    // Dropped bytes count as consumed, so the callback's total also covers data that nobody will
    // read.
    if (fn) (*fn)(dropped);
  }
  return dropped;
}

void Body::NotifyData() {
  // The shared copy keeps the function alive during the call even if SetOnData replaces it. A
  // replaced callback can therefore still be running after SetOnData has returned.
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
  // Under the lock, so that the source never keeps an older deadline than the body.
  if (source_ && !err_) source_->SetReadDeadline(t);
  cv_.notify_all();
}

void Body::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  if (sink_ && !err_) sink_->SetWriteDeadline(t);
  cv_.notify_all();
}

void Body::Divert(std::shared_ptr<BodySink> sink) {
  // Held until the queue is flushed, so writers that already see the new sink wait here and their
  // bytes follow the queued ones.
  std::lock_guard wl(wmu_);
  bool closed = false;
  Error err;
  {
    std::lock_guard lk(mu_);
    if (sink_) return;
    sink_ = sink;
    closed = write_closed_;
    err = err_;
    if (!err) sink->SetWriteDeadline(write_deadline_);
    // Writers waiting for room go to the sink now.
    cv_.notify_all();
  }
  if (err) {
    sink->Abort(err);
    return;
  }
  if (!FlushToSink(*sink) && closed && !sink_closed_) {
    sink_closed_ = true;
    sink->CloseWrite();
  }
}

void Body::Attach(std::shared_ptr<BodySource> source) {
  Error err;
  {
    std::lock_guard lk(mu_);
    if (source_) return;
    source_ = source;
    err = err_;
    if (!err) source->SetReadDeadline(read_deadline_);
    // Readers waiting on the empty queue wake up and move to the source. No flush is needed, since
    // Read empties the queue first.
    cv_.notify_all();
  }
  if (err) source->Abort(err);
}

// The caller must hold wmu_, or two flushes could reach the sink out of order. The queue is taken
// out under mu_ but written without it, so Fail can still get in while the sink blocks.
Error Body::FlushToSink(BodySink& sink) {
  std::vector<uint8_t> queued;
  {
    std::lock_guard lk(mu_);
    if (err_) return err_;
    if (off_ == buf_.size()) return {};
    queued.assign(buf_.begin() + static_cast<std::ptrdiff_t>(off_), buf_.end());
    buf_.clear();
    off_ = 0;
    cv_.notify_all();
  }
  net::IoResult r = sink.Write({}, queued);
  if (r.err) {
    std::lock_guard lk(mu_);
    return err_ ? err_ : r.err;
  }
  return {};
}

net::IoResult Body::WriteToSink(const std::shared_ptr<BodySink>& sink,
                                std::span<const uint8_t> head, std::span<const uint8_t> p) {
  std::lock_guard wl(wmu_);
  {
    std::lock_guard lk(mu_);
    if (err_) return {0, err_};
    if (sink_closed_ || write_closed_) return {0, errors::ClosedPipe};
  }
  // Bytes queued before the sink was set must leave ahead of this write.
  if (Error e = FlushToSink(*sink)) return {0, e};
  if (p.empty() && head.empty()) return {};
  net::IoResult r = sink->Write(head, p);
  if (r.err) {
    std::lock_guard lk(mu_);
    if (err_) r.err = err_;
  }
  return r;
}

// Does not wait for room: the queue may grow beyond capacity_, and Write then waits until it is
// below that again. on_data_ is not called here.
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
    // The end can come with the last bytes: with 3 queued, writing closed and room for 8, n is 3
    // and eof is already true, while Read would report EOF only on the next call.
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
