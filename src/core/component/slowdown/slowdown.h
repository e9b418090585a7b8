#pragma once
// Exponential back-off with optional jitter, and a gate that makes a caller wait once more than
// 10 calls in a row have failed. The tunnel's dial retry uses the gate (one per retried dial),
// a dialer wrapper puts it around every call, and provider update loops use the back-off alone.
#include <atomic>
#include <cstdint>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"
#include "core/constant/adapters.h"

namespace torvane::slowdown {

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, torvane::Duration min, torvane::Duration max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff& o) : Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max) {
    attempt_.store(o.attempt_.load());
  }

  // The delay for an attempt number: Min × Factor^attempt (jittered between Min and that),
  // clamped to [Min, Max]. Defaults: Factor 2, Min 100 ms, Max 10 s.
  torvane::Duration ForAttempt(double attempt) const;
  // The delay for the current counter; then counts one more attempt.
  torvane::Duration Duration();
  uint64_t Attempt() const { return attempt_.load(); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }
  // The same settings with a counter of 0.
  Backoff Copy() const { return Backoff(Factor, Jitter, Min, Max); }

  double Factor = 0;
  bool Jitter = false;
  torvane::Duration Min{0};
  torvane::Duration Max{0};

 private:
  std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
 public:
  SlowDown() = default;
  explicit SlowDown(Backoff b) : backoff_(std::move(b)) {}

  // Sleeps for the back-off's next delay, or until ctx ends (then ctx's error).
  Error Wait(const ContextPtr& ctx);

  int64_t ErrTimes() const { return errTimes_.load(); }
  const Backoff& backoff() const { return backoff_; }

 private:
  template <typename T, typename F>
  friend Result<T> Do(SlowDown& s, const ContextPtr& ctx, F&& call);
  std::atomic<int64_t> errTimes_{0};
  Backoff backoff_;
};

// Min 10 ms, Max 1 s, Factor 2, jitter on.
SlowDown New();

// Runs call (returning Result<T>) under the gate: after more than 10 consecutive failures the
// call first waits; a success clears both counters.
template <typename T, typename F>
Result<T> Do(SlowDown& s, const ContextPtr& ctx, F&& call) {
  if (s.errTimes_.load() > 10) {
    if (Error e = s.Wait(ctx)) return e;
  }
  Result<T> r = call();
  if (!r) {
    s.errTimes_.fetch_add(1);
  } else {
    s.errTimes_.store(0);
    s.backoff_.Reset();
  }
  return r;
}

// A Dialer whose every call passes the gate.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr dialer, std::shared_ptr<SlowDown> slowdown)
      : dialer(std::move(dialer)), Slowdown(std::move(slowdown)) {}
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override;
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view network,
                                          std::string_view address,
                                          const net::AddrPort& remote) override;

  constant::DialerPtr dialer;
  std::shared_ptr<SlowDown> Slowdown;
};

}  // namespace torvane::slowdown
