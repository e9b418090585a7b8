#include "core/common/net/deadline/pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include "core/common/runtime/sync.h"

namespace torvane::net::deadline {

namespace {

// What both ends share. One mutex guards the two ends' state and the pending offers; waiters of
// both ends share one condition variable, which every change notifies.
struct PipeState {
  struct End {
    bool closed = false;
    TimePoint read_deadline = kNoDeadline;
    TimePoint write_deadline = kNoDeadline;
    // The offer of this end's current write to the peer's reads.
    bool writing = false;  // a write of this end is in progress (one at a time)
    bool offered = false;  // offer_data/offer_len wait for a reader
    const uint8_t* offer_data = nullptr;
    size_t offer_len = 0;
    size_t taken = 0;   // bytes a reader took from the last offer
    bool took = false;  // a reader took from the last offer
  };
  std::mutex mu;
  CondVar cv;
  End ends[2];
};

bool Passed(TimePoint deadline) { return deadline != kNoDeadline && Now() >= deadline; }

const Addr& PipeAddr() {
  static const Addr a("pipe", std::string("pipe"));
  return a;
}

class PipeEnd final : public net::Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> st, int self)
      : st_(std::move(st)), self_(self), peer_(1 - self) {}
  ~PipeEnd() override { Close(); }

  IoResult Read(std::span<uint8_t> p) override {
    IoResult r = DoRead(p);
    if (r.err && !Is(r.err, errors::EOF_) && !Is(r.err, errors::ClosedPipe))
      r.err = OpError("read", "pipe", "", r.err);
    return r;
  }

  IoResult Write(std::span<const uint8_t> p) override {
    IoResult r = DoWrite(p);
    if (r.err && !Is(r.err, errors::ClosedPipe)) r.err = OpError("write", "pipe", "", r.err);
    return r;
  }

  Error Close() override {
    std::lock_guard lk(st_->mu);
    if (!st_->ends[self_].closed) {
      st_->ends[self_].closed = true;
      st_->cv.notify_all();
    }
    return Error();
  }

  Addr LocalAddr() const override { return PipeAddr(); }
  Addr RemoteAddr() const override { return PipeAddr(); }

  Error SetDeadline(TimePoint t) override { return SetDeadlines(&t, &t); }
  Error SetReadDeadline(TimePoint t) override { return SetDeadlines(&t, nullptr); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadlines(nullptr, &t); }

 private:
  Error SetDeadlines(const TimePoint* rd, const TimePoint* wd) {
    std::lock_guard lk(st_->mu);
    auto& me = st_->ends[self_];
    if (me.closed || st_->ends[peer_].closed) return errors::ClosedPipe;
    if (rd) me.read_deadline = *rd;
    if (wd) me.write_deadline = *wd;
    st_->cv.notify_all();
    return Error();
  }

  IoResult DoRead(std::span<uint8_t> p) {
    std::unique_lock lk(st_->mu);
    auto& me = st_->ends[self_];
    auto& peer = st_->ends[peer_];
    for (;;) {
      if (me.closed) return {0, errors::ClosedPipe};
      if (peer.offered) {
        size_t n = std::min(p.size(), peer.offer_len);
        if (n) std::memcpy(p.data(), peer.offer_data, n);
        peer.offered = false;
        peer.took = true;
        peer.taken = n;
        st_->cv.notify_all();
        return {n, Error()};
      }
      if (peer.closed) return {0, errors::EOF_};
      if (Passed(me.read_deadline)) return {0, errors::Timeout};
      // Wake on any change: an offer, a close, or a moved deadline; then look again.
      TimePoint d = me.read_deadline;
      if (d == kNoDeadline) {
        st_->cv.wait(lk);
      } else {
        st_->cv.wait_until(lk, d);
      }
    }
  }

  IoResult DoWrite(std::span<const uint8_t> p) {
    std::unique_lock lk(st_->mu);
    auto& me = st_->ends[self_];
    auto& peer = st_->ends[peer_];
    auto stopped = [&] { return me.closed || peer.closed || Passed(me.write_deadline); };
    auto stop_error = [&] {
      return me.closed || peer.closed ? errors::ClosedPipe : errors::Timeout;
    };
    if (stopped()) return {0, stop_error()};
    // Nothing to hand over: no reader has to take an empty offer, so none is waited for.
    if (p.empty()) return {0, Error()};
    // One write at a time on this end.
    while (me.writing) {
      if (stopped()) return {0, stop_error()};
      TimePoint d = me.write_deadline;
      if (d == kNoDeadline)
        st_->cv.wait(lk);
      else
        st_->cv.wait_until(lk, d);
    }
    me.writing = true;
    size_t total = 0;
    Error err;
    do {
      me.offered = true;
      me.took = false;
      me.offer_data = p.data() + total;
      me.offer_len = p.size() - total;
      st_->cv.notify_all();
      while (!me.took && !stopped()) {
        TimePoint d = me.write_deadline;
        if (d == kNoDeadline)
          st_->cv.wait(lk);
        else
          st_->cv.wait_until(lk, d);
      }
      if (!me.took) {
        // Withdraw the offer; no reader can take it any more under this lock.
        me.offered = false;
        err = stop_error();
        break;
      }
      total += me.taken;
    } while (total < p.size());
    me.writing = false;
    me.offer_data = nullptr;
    st_->cv.notify_all();
    return {total, err};
  }

  std::shared_ptr<PipeState> st_;
  int self_, peer_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe() {
  auto st = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(st, 0), std::make_shared<PipeEnd>(st, 1)};
}

bool IsPipe(const net::Conn* conn) { return dynamic_cast<const PipeEnd*>(conn) != nullptr; }

}  // namespace torvane::net::deadline
