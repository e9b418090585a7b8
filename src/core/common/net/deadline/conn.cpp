#include "core/common/net/deadline/conn.h"

#include <algorithm>
#include <cstring>

#include "core/common/net/deadline/slot.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/task.h"

namespace torvane::net::deadline {

namespace detail {

struct ReadSlot : SlotBase {
  pool::Buffer data;  // the bytes of a finished background read not yet handed out
  size_t pos = 0;
  Error err;
};

}  // namespace detail

using detail::SlotState;

namespace {
// A background read asks for at most this much (a read may always return less): a caller that
// reads a large span piece by piece (ReadFull of a mebibyte) would otherwise have a buffer of the
// whole remaining span taken and filled for every piece the carrier hands over.
constexpr size_t kMaxBackgroundRead = pool::kMaxClassSize;
}  // namespace

Conn::Conn(ConnPtr inner)
    : PassThroughWrapper(std::move(inner)), slot_(std::make_shared<detail::ReadSlot>()) {}

Conn::~Conn() = default;

IoResult Conn::Read(std::span<uint8_t> p) {
  auto& s = *slot_;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.state == SlotState::kResult) {
      size_t n = std::min(p.size(), s.data.size() - s.pos);
      if (n) std::memcpy(p.data(), s.data.data() + s.pos, n);
      s.pos += n;
      Error err = s.err;  // given with every part of the result
      if (s.pos >= s.data.size()) {
        s.data.Reset();
        s.pos = 0;
        s.err = Error();
        s.state = SlotState::kNull;
        s.cv.notify_all();
      }
      return {n, err};
    }
    if (s.DeadlinePassed()) return {0, errors::Timeout};
    if (s.state == SlotState::kEmpty) {
      s.Sleep(lk);
      continue;
    }
    // Idle.
    if (s.disable_pipe) {
      lk.unlock();
      return inner_->Read(p);
    }
    if (s.deadline != kNoDeadline) {
      s.state = SlotState::kEmpty;
      const size_t size = std::min(p.size(), kMaxBackgroundRead);
      StartTask("deadline-read", [slot = slot_, inner = inner_, size] {
        pool::Buffer buf = pool::Get(static_cast<int64_t>(size));
        IoResult r = inner->Read(buf.span());
        buf.resize(r.n);
        std::lock_guard g(slot->mu);
        slot->data = std::move(buf);
        slot->pos = 0;
        slot->err = r.err;
        slot->state = SlotState::kResult;
        slot->cv.notify_all();
      });
      continue;
    }
    s.in_read = true;
    lk.unlock();
    IoResult r = inner_->Read(p);
    lk.lock();
    s.in_read = false;
    return r;
  }
}

Error Conn::SetReadDeadline(TimePoint t) {
  auto& s = *slot_;
  std::unique_lock lk(s.mu);
  if (s.in_read) s.disable_pipe = true;  // a direct read runs: only the inner deadline reaches it
  if (s.disable_pipe) {
    lk.unlock();
    return inner_->SetReadDeadline(t);
  }
  s.deadline = t;
  s.cv.notify_all();
  return Error();
}

bool Conn::ReaderReplaceable() const {
  auto& s = *slot_;
  std::lock_guard lk(s.mu);
  if (s.state != SlotState::kNull) return false;
  return s.disable_pipe || s.deadline == kNoDeadline;
}

std::shared_ptr<Conn> NewConn(ConnPtr conn) { return std::make_shared<Conn>(std::move(conn)); }

bool IsConn(const net::Conn* conn) { return dynamic_cast<const Conn*>(conn) != nullptr; }

}  // namespace torvane::net::deadline
