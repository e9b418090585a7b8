#pragma once
// One stream of a multiplexed session as a `net::Conn`. The session's reader task pushes the
// peer's bytes into the stream's receive buffer, which the session keeps within the window it
// granted; the stream hands them to readers and reports what was consumed so that the session
// can grant more. Writes go to the session in frames, each within the send credit the peer
// granted (unlimited where the protocol has no per-stream window).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::mux {

// What a session's waiting write checks of the stream it writes for: whether the stream still
// takes writes, and its current write deadline (both may change while the write waits).
class WriteGate {
 public:
  virtual ~WriteGate() = default;
  virtual Error WriteBlocked() const = 0;
  virtual TimePoint WriteDeadline() const = 0;
};

// What a stream asks of the session that carries it. Calls come from the stream's reader and
// writer tasks, never with the stream's lock held.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // Queues one frame of data (at most MaxFrame bytes, within the credit taken); waits while
  // the session's send queue is full, as long as gate lets it.
  virtual Error SendData(uint32_t id, std::span<const uint8_t> p, const WriteGate& gate) = 0;
  // The stream's state or write deadline changed: writes waiting in the session look again.
  virtual void WakeWriters() = 0;
  // Ends this side's direction of the stream.
  virtual Error SendFin(uint32_t id) = 0;
  // The stream was closed locally: the session forgets it and tells the peer as its protocol
  // says (fin_sent: the end of this direction went out already); dropped bytes were still
  // unread in its buffer.
  virtual void StreamClosed(uint32_t id, bool fin_sent, size_t dropped) = 0;
  // Readers took n bytes out of the receive buffer.
  virtual void Consumed(uint32_t id, size_t n) = 0;
  virtual size_t MaxFrame() const = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual net::Addr RemoteAddr() const = 0;
};

class Stream final : public net::Conn, private WriteGate {
 public:
  static constexpr int64_t kUnlimited = INT64_MAX;

  Stream(std::shared_ptr<StreamOwner> owner, uint32_t id, int64_t send_credit)
      : owner_(std::move(owner)), id_(id), credit_(send_credit) {}
  ~Stream() override;

  uint32_t Id() const { return id_; }

  // --- the session's side ---
  // Appends the peer's bytes unless they would take the buffer past limit. A closed or failed
  // stream drops them.
  enum class PushResult { kStored, kDropped, kOverLimit };
  PushResult Push(std::span<const uint8_t> p, size_t limit);
  // Several pieces in order under one lock and one wake-up of the reader: all or none.
  PushResult Push(std::span<const std::span<const uint8_t>> parts, size_t limit);
  // The peer ended its direction: reads see EOF once the buffer is drained.
  void RemoteFin();
  // The stream or its session failed: blocked and later calls end with err.
  void Fail(const Error& err);
  // More send credit (yamux window update, h2 flow).
  void AddCredit(int64_t n);
  // The peer's total consumed count and its window (smux v2): credit is what is left of it.
  void PeerWindow(uint32_t consumed, uint32_t window);
  size_t Buffered() const;
  // Bytes this side wrote so far (for smux v2 credit computation).
  uint64_t Written() const;

  // --- net::Conn ---
  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return owner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return owner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

 private:
  bool DeadlinePassed(TimePoint d) const { return d != kNoDeadline && Now() >= d; }
  Error WriteBlocked() const override;
  TimePoint WriteDeadline() const override;
  void Sleep(std::unique_lock<std::mutex>& lk, TimePoint d);

  std::shared_ptr<StreamOwner> owner_;
  const uint32_t id_;

  mutable std::mutex mu_;
  CondVar cv_;
  std::deque<pool::Buffer> chunks_;
  size_t head_off_ = 0;  // bytes of chunks_.front() already read
  size_t buffered_ = 0;
  bool remote_fin_ = false;
  bool closed_ = false;
  bool fin_sent_ = false;
  Error err_;
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
  int64_t credit_;
  uint64_t written_ = 0;

  Mutex write_mu_;  // one writer at a time, so frames of one write stay in order
};
using StreamPtr = std::shared_ptr<Stream>;

}  // namespace torvane::transport::mux
