#pragma once
// A carrier whose writes leave at a set rate at most. Each piece of a write (at most a
// fiftieth of a second's worth, 1 to 64 KiB) is booked at the time the bytes before it leave
// free, and waits until then; idle time earns no credit, so nothing bursts above the rate. The
// multiplexed sessions with Brutal on send at the rate both ends agreed on this way (the
// kernel here has no Brutal congestion control to hand the rate to). Reads pass straight
// through. A write deadline and Close end a wait.
#include <cstdint>
#include <mutex>

#include "core/common/net/wrapper.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::mux {

class PacedConn final : public net::ConnWrapper {
 public:
  // rate in bytes per second; 0 sends as fast as the carrier takes it.
  explicit PacedConn(net::ConnPtr inner, uint64_t rate = 0);

  void SetRate(uint64_t rate);
  uint64_t Rate() const;

  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error SetDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  bool ReaderReplaceable() const override { return true; }

 private:
  // Waits until n bytes may leave; an error when the deadline passes or the carrier closes.
  Error Book(size_t n);

  Mutex write_mu_;  // one write at a time, so the pieces of a write stay together
  mutable std::mutex mu_;
  CondVar cv_;
  uint64_t rate_;
  TimePoint next_{};  // when the bytes booked so far have left
  TimePoint deadline_ = kNoDeadline;
  bool closed_ = false;
};

}  // namespace torvane::transport::mux
