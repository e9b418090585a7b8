/*
 * Puts read deadlines on top of a packet connection by moving the inner read into a background
 * task whenever a deadline is set. Both read methods run the same loop, PacketRead, and differ
 * only in the three callables they pass it. The task leaves its datagram in the shared slot
 * through Publish, which wakes sleeping readers to look again. A caller that times out leaves the
 * task running, and a later read of the same kind collects what it brings.
 */
#include "core/common/net/deadline/packet_conn.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/common/net/deadline/slot.h"
#include "core/common/runtime/task.h"

namespace torvane::net::deadline {

namespace detail {

enum class ReadKind { kReadFrom, kWaitReadFrom };

struct PacketSlot : SlotBase {
  ReadKind kind = ReadKind::kReadFrom;
  std::vector<uint8_t> bytes;  // a ReadFrom result
  pool::Buffer buffer;         // a WaitReadFrom result
  Addr addr;
  Error err;
};

}  // namespace detail

using detail::PacketSlot;
using detail::ReadKind;
using detail::SlotState;

namespace {

// The shared loop of both read styles. `deliver` hands a result of its own kind out of the slot
// (under the lock); `direct` reads the inner connection; `background` starts the inner read as
// a task that leaves its result in the slot.
template <typename Out, typename Deliver, typename Direct, typename Background>
Out PacketRead(PacketSlot& s, ReadKind kind, Deliver deliver, Direct direct, Background background,
               Out timeout) {
  std::unique_lock lk(s.mu);
  for (;;) {
    // Checked before the deadline, so a datagram already stored is handed out even when the
    // deadline has passed.
    if (s.state == SlotState::kResult && s.kind == kind) {
      Out out = deliver();
      s.state = SlotState::kNull;
      s.cv.notify_all();
      return out;
    }
    if (s.DeadlinePassed()) return timeout;
    if (s.state != SlotState::kNull) {
      // A read runs, or a result of the other style waits for its reader.
      s.Sleep(lk);
      continue;
    }
    if (s.disable_pipe) {
      lk.unlock();
      return direct();
    }
    if (s.deadline != kNoDeadline) {
      // Set before the task starts and under the lock, so a second reader sleeps instead of
      // starting another inner read.
      s.state = SlotState::kEmpty;
      background();
      continue;
    }
    // Lets SetReadDeadline see that a reader is inside the inner connection, where notifying the
    // slot cannot wake it.
    s.in_read = true;
    lk.unlock();
    Out out = direct();
    lk.lock();
    s.in_read = false;
    return out;
  }
}

// Overwrites the slot unchecked: kEmpty admits one task at a time, and the state stays so until
// this call.
void Publish(PacketSlot& s, ReadKind kind, std::vector<uint8_t> bytes, pool::Buffer buffer,
             Addr addr, Error err) {
  std::lock_guard lk(s.mu);
  s.kind = kind;
  s.bytes = std::move(bytes);
  s.buffer = std::move(buffer);
  s.addr = std::move(addr);
  s.err = std::move(err);
  s.state = SlotState::kResult;
  s.cv.notify_all();
}

}  // namespace

NetPacketConn::NetPacketConn(packet::EnhancePacketConnPtr inner)
    : EnhanceWrapper(std::move(inner)), slot_(std::make_shared<PacketSlot>()) {}

NetPacketConn::~NetPacketConn() = default;

IoResult NetPacketConn::ReadFrom(std::span<uint8_t> p, Addr& from) {
  PacketSlot& s = *slot_;
  return PacketRead<IoResult>(
      s, ReadKind::kReadFrom,
      [&] {
        // The rest of a datagram that does not fit is lost, as with a socket.
        size_t n = std::min(p.size(), s.bytes.size());
        if (n) std::memcpy(p.data(), s.bytes.data(), n);
        s.bytes.clear();
        from = std::move(s.addr);
        return IoResult{n, std::move(s.err)};
      },
      [&] { return inner_->ReadFrom(p, from); },
      [&] {
        // The task takes only the size of p, never the span, because the caller may time out and
        // return first. If a 512-byte read times out, the next reader gets at most 512 bytes of
        // that datagram, even with room for 1500.
        StartTask("deadline-readfrom", [slot = slot_, inner = inner_, size = p.size()] {
          std::vector<uint8_t> buf(size);
          Addr addr;
          IoResult r = inner->ReadFrom(buf, addr);
          buf.resize(r.n);
          Publish(*slot, ReadKind::kReadFrom, std::move(buf), {}, std::move(addr),
                  std::move(r.err));
        });
      },
      IoResult{0, errors::Timeout});
}

packet::WaitReadResult NetPacketConn::WaitReadFrom() {
  PacketSlot& s = *slot_;
  packet::WaitReadResult timeout;
  timeout.err = errors::Timeout;
  return PacketRead<packet::WaitReadResult>(
      s, ReadKind::kWaitReadFrom,
      [&] {
        packet::WaitReadResult out;
        out.data = std::move(s.buffer);
        out.addr = std::move(s.addr);
        out.err = std::move(s.err);
        return out;
      },
      [&] { return inner_->WaitReadFrom(); },
      [&] {
        StartTask("deadline-waitread", [slot = slot_, inner = inner_] {
          packet::WaitReadResult r = inner->WaitReadFrom();
          Publish(*slot, ReadKind::kWaitReadFrom, {}, std::move(r.data), std::move(r.addr),
                  std::move(r.err));
        });
      },
      std::move(timeout));
}

Error NetPacketConn::SetReadDeadline(TimePoint t) {
  PacketSlot& s = *slot_;
  std::unique_lock lk(s.mu);
  if (s.in_read) s.disable_pipe = true;
  if (s.disable_pipe) {
    // Released first, since a direct read needs this lock to finish.
    lk.unlock();
    return inner_->SetReadDeadline(t);
  }
  s.deadline = t;
  // Sleeping readers recheck against the new deadline; a background read already started goes on.
  s.cv.notify_all();
  return Error();
}

// Bypassing this wrapper would miss a datagram in the slot or on its way there, and a deadline
// kept only here.
bool NetPacketConn::ReaderReplaceable() const {
  PacketSlot& s = *slot_;
  std::lock_guard lk(s.mu);
  if (s.state != SlotState::kNull) return false;
  return s.disable_pipe || s.deadline == kNoDeadline;
}

std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr pc) {
  return std::make_shared<NetPacketConn>(packet::NewEnhancePacketConn(std::move(pc)));
}

}  // namespace torvane::net::deadline
