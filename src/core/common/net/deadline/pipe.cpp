#include "core/common/net/deadline/pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace torvane::net::deadline {

namespace {

// What both ends share. One mutex guards the two ends' state and the pending offers. Each end
// has a condition variable for its readers (woken by the peer's offers) and one for its writers
// (woken when readers took the whole offer, or another write may start), so a hand-off wakes
// only the side that can go on; a close or a moved deadline wakes everyone.
struct PipeState {
  struct End {
    bool closed = false;
    // Half closes of a pipe made by PipeWithHalfClose: this end stopped reading or writing.
    bool read_done = false;
    bool write_done = false;
    Error close_err;  // what the other end reports once this one closed (none: the default)
    TimePoint read_deadline = kNoDeadline;
    TimePoint write_deadline = kNoDeadline;
    // The offer of this end's current write to the peer's reads. Readers take it from the
    // front; the writer is woken once nothing of it is left.
    bool writing = false;  // a write of this end is in progress (one at a time)
    bool offered = false;  // the offer (what is left of the write) waits for readers
    // The offer: the rest of the current part (offer_data/offer_len), then the parts after it.
    const uint8_t* offer_data = nullptr;
    size_t offer_len = 0;
    std::span<const std::span<const uint8_t>> offer_next;
    size_t taken = 0;   // bytes readers took from the current write
    bool took = false;  // readers took the whole write
    CondVar readers, writers;
  };
  std::mutex mu;
  End ends[2];

  void WakeAll() {
    for (End& e : ends) {
      e.readers.notify_all();
      e.writers.notify_all();
    }
  }
};

bool Passed(TimePoint deadline) { return deadline != kNoDeadline && Now() >= deadline; }

const Addr& PipeAddr() {
  static const Addr a("pipe", std::string("pipe"));
  return a;
}

// A read of end self from the peer's offers. keep_writer_here: a take that empties the offer
// wakes the writer onto this worker, to run once this reader waits again, rather than on an idle
// worker woken for it (see HalfPipe).
IoResult ReadOffer(PipeState& st, int self, std::span<uint8_t> p, bool keep_writer_here = false) {
  std::unique_lock lk(st.mu);
  auto& me = st.ends[self];
  auto& peer = st.ends[1 - self];
  for (;;) {
    if (me.closed || me.read_done) return {0, errors::ClosedPipe};
    if (peer.offered) {
      // As much of the offer as p takes, across its parts.
      size_t n = 0;
      for (;;) {
        const size_t k = std::min(p.size() - n, peer.offer_len);
        if (k) std::memcpy(p.data() + n, peer.offer_data, k);
        peer.offer_data += k;
        peer.offer_len -= k;
        n += k;
        if (peer.offer_len > 0 || peer.offer_next.empty()) break;
        peer.offer_data = peer.offer_next.front().data();
        peer.offer_len = peer.offer_next.front().size();
        peer.offer_next = peer.offer_next.subspan(1);
      }
      peer.taken += n;
      if (peer.offer_len == 0 && peer.offer_next.empty()) {
        peer.offered = false;
        peer.took = true;
        // Woken after the unlock: the writer, resumed on another worker, would otherwise find
        // the lock still held and sleep on it. The state outlives the call (the caller holds
        // its end), and the writer waits for took, set above.
        lk.unlock();
        if (keep_writer_here) runtime::WaitsNext();
        peer.writers.notify_all();
      }
      return {n, Error()};
    }
    if (peer.closed) return {0, peer.close_err ? peer.close_err : errors::EOF_};
    if (peer.write_done) return {0, errors::EOF_};
    if (Passed(me.read_deadline)) return {0, errors::Timeout};
    // Wake on an offer, a close, or a moved deadline; then look again.
    TimePoint d = me.read_deadline;
    if (d == kNoDeadline) {
      me.readers.wait(lk);
    } else {
      me.readers.wait_until(lk, d);
    }
  }
}

// A write of end self (the parts one after another), offered to the peer's reads until they
// took it all.
IoResult WriteOffer(PipeState& st, int self, std::span<const std::span<const uint8_t>> parts) {
  std::unique_lock lk(st.mu);
  auto& me = st.ends[self];
  auto& peer = st.ends[1 - self];
  auto stopped = [&] {
    return me.closed || me.write_done || peer.closed || peer.read_done || Passed(me.write_deadline);
  };
  auto stop_error = [&] {
    if (me.closed || me.write_done) return errors::ClosedPipe;
    if (peer.closed) return peer.close_err ? peer.close_err : errors::ClosedPipe;
    if (peer.read_done) return errors::ClosedPipe;
    return errors::Timeout;
  };
  if (stopped()) return {0, stop_error()};
  // Empty parts are left out; nothing to hand over: no reader has to take an empty offer, so
  // none is waited for.
  while (!parts.empty() && parts.front().empty()) parts = parts.subspan(1);
  while (!parts.empty() && parts.back().empty()) parts = parts.first(parts.size() - 1);
  if (parts.empty()) return {0, Error()};
  auto wait = [&] {
    TimePoint d = me.write_deadline;
    if (d == kNoDeadline)
      me.writers.wait(lk);
    else
      me.writers.wait_until(lk, d);
  };
  // One write at a time on this end.
  while (me.writing) {
    if (stopped()) return {0, stop_error()};
    wait();
  }
  me.writing = true;
  me.offered = true;
  me.took = false;
  me.offer_data = parts.front().data();
  me.offer_len = parts.front().size();
  me.offer_next = parts.subspan(1);
  me.taken = 0;
  // The readers are woken after the unlock, so that one resumed on another worker does not find
  // the lock held and sleep on it; a reader that looks meanwhile finds the offer already.
  lk.unlock();
  peer.readers.notify_all();
  lk.lock();
  while (!me.took && !stopped()) wait();
  Error err;
  if (!me.took) {
    // Withdraw what is left of the offer; no reader can take it any more under this lock.
    me.offered = false;
    err = stop_error();
  }
  size_t total = me.taken;
  me.writing = false;
  me.offer_data = nullptr;
  me.offer_len = 0;
  me.offer_next = {};
  lk.unlock();
  me.writers.notify_all();  // the next write of this end may start
  return {total, err};
}

class PipeEnd final : public net::Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> st, int self, bool half_close = false)
      : st_(std::move(st)), self_(self), peer_(1 - self), half_close_(half_close) {}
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
      st_->WakeAll();
    }
    return Error();
  }

  bool CanCloseWrite() const override { return half_close_; }
  Error CloseWrite() override { return HalfClose(false); }
  Error CloseRead() { return HalfClose(true); }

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
    st_->WakeAll();
    return Error();
  }

  Error HalfClose(bool read) {
    if (!half_close_) return errors::Unsupported;
    std::lock_guard lk(st_->mu);
    auto& me = st_->ends[self_];
    (read ? me.read_done : me.write_done) = true;
    st_->WakeAll();
    return Error();
  }

  IoResult DoRead(std::span<uint8_t> p) { return ReadOffer(*st_, self_, p); }
  IoResult DoWrite(std::span<const uint8_t> p) { return WriteOffer(*st_, self_, {&p, 1}); }

  std::shared_ptr<PipeState> st_;
  int self_, peer_;
  bool half_close_;
};

// The two sides of a HalfPipe: end 0 reads, end 1 writes.
Error CloseEnd(PipeState& st, int self, Error err) {
  std::lock_guard lk(st.mu);
  auto& me = st.ends[self];
  if (!me.closed) {
    me.closed = true;
    me.close_err = std::move(err);
    st.WakeAll();
  }
  return Error();
}

Error SetEndDeadline(PipeState& st, int self, TimePoint t, bool read) {
  std::lock_guard lk(st.mu);
  if (st.ends[0].closed || st.ends[1].closed) return errors::ClosedPipe;
  (read ? st.ends[self].read_deadline : st.ends[self].write_deadline) = t;
  st.WakeAll();
  return Error();
}

class HalfPipeReader final : public PipeReader {
 public:
  explicit HalfPipeReader(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
  ~HalfPipeReader() override { Close(); }
  IoResult Read(std::span<uint8_t> p) override { return ReadOffer(*st_, 0, p, true); }
  Error Close() override { return CloseEnd(*st_, 0, Error()); }
  Error CloseWithError(Error err) override { return CloseEnd(*st_, 0, std::move(err)); }
  Error SetReadDeadline(TimePoint t) override { return SetEndDeadline(*st_, 0, t, true); }

 private:
  std::shared_ptr<PipeState> st_;
};

class HalfPipeWriter final : public PipeWriter {
 public:
  explicit HalfPipeWriter(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
  ~HalfPipeWriter() override { Close(); }
  IoResult Write(std::span<const uint8_t> p) override { return WriteOffer(*st_, 1, {&p, 1}); }
  IoResult WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    return WriteOffer(*st_, 1, parts);
  }
  Error Close() override { return CloseEnd(*st_, 1, Error()); }
  Error CloseWithError(Error err) override { return CloseEnd(*st_, 1, std::move(err)); }
  Error SetWriteDeadline(TimePoint t) override { return SetEndDeadline(*st_, 1, t, false); }

 private:
  std::shared_ptr<PipeState> st_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe() {
  auto st = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(st, 0), std::make_shared<PipeEnd>(st, 1)};
}

std::pair<ConnPtr, ConnPtr> PipeWithHalfClose() {
  auto st = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(st, 0, true), std::make_shared<PipeEnd>(st, 1, true)};
}

Error CloseReadPipe(net::Conn& conn) {
  auto* end = dynamic_cast<PipeEnd*>(&conn);
  return end ? end->CloseRead() : errors::Unsupported;
}

bool IsPipe(const net::Conn* conn) { return dynamic_cast<const PipeEnd*>(conn) != nullptr; }

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> HalfPipe() {
  auto st = std::make_shared<PipeState>();
  return {std::make_shared<HalfPipeReader>(st), std::make_shared<HalfPipeWriter>(st)};
}

}  // namespace torvane::net::deadline
