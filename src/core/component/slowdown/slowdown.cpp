/*
 * Turns a count of attempts into a delay and spends that delay as a sleep a context can cut short.
 * Duration takes the counter's value and advances it, ForAttempt does the arithmetic in
 * nanoseconds, and Wait blocks on the result. Both dialer methods run through Do with the same
 * gate, so failed stream dials and failed packet listens add up in one count.
 */
#include "core/component/slowdown/slowdown.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "core/common/runtime/chan.h"

namespace torvane::slowdown {

namespace {
double Uniform01() {
  // The generator is shared between threads, so each draw happens under mu.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}
}  // namespace

torvane::Duration Backoff::ForAttempt(double attempt) const {
  using ns = std::chrono::nanoseconds;
  const int64_t min =
      Min > torvane::Duration(0) ? std::chrono::duration_cast<ns>(Min).count() : 100'000'000;
  const int64_t max =
      Max > torvane::Duration(0) ? std::chrono::duration_cast<ns>(Max).count() : 10'000'000'000;
  if (min >= max) return ns(max);
  const double factor = Factor > 0 ? Factor : 2;
  double d = static_cast<double>(min) * std::pow(factor, attempt);
  if (Jitter) d = static_cast<double>(min) + Uniform01() * (d - static_cast<double>(min));
  // Large attempts overflow: factor 2, min 100 ms and attempt 1000 give infinity. The negated
  // comparison sends that, and NaN, to max before the cast to int64_t, which is undefined for
  // values out of range.
  if (!(d < static_cast<double>(std::numeric_limits<int64_t>::max()))) return ns(max);
  int64_t v = static_cast<int64_t>(d);
  return ns(std::clamp(v, min, max));
}

torvane::Duration Backoff::Duration() {
  uint64_t a = attempt_.fetch_add(1);
  return ForAttempt(static_cast<double>(a));
}

Error SlowDown::Wait(const ContextPtr& ctx) {
  // The counter moves on here even when ctx then ends the wait early.
  TimePoint until = After(backoff_.Duration());
  Error err;
  Select().Done(ctx->Done(), [&] { err = ctx->Err(); }).Until(until).Run();
  return err;
}

SlowDown New() { return SlowDown(Backoff(2, true, milliseconds(10), seconds(1))); }

Result<net::ConnPtr> SlowDownDialer::DialContext(const ContextPtr& ctx, std::string_view network,
                                                 std::string_view address) {
  return Do<net::ConnPtr>(*Slowdown, ctx,
                          [&] { return dialer->DialContext(ctx, network, address); });
}

Result<net::PacketConnPtr> SlowDownDialer::ListenPacket(const ContextPtr& ctx,
                                                        std::string_view network,
                                                        std::string_view address,
                                                        const net::AddrPort& remote) {
  return Do<net::PacketConnPtr>(
      *Slowdown, ctx, [&] { return dialer->ListenPacket(ctx, network, address, remote); });
}

}  // namespace torvane::slowdown
