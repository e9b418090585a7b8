#pragma once
// The bounded retry of the tunnel's dials: attempts with a growing, jittered pause between
// them, stopped early by errors that another attempt cannot mend.
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/component/slowdown/slowdown.h"

namespace torvane::tunnel {

// Attempts of one dial.
inline constexpr int kMaxRetries = 10;

bool ShouldStopRetry(const Error& err);

// Runs attempt up to kMaxRetries times with the back-off between failures (10 ms first, doubling
// with jitter up to 1 s), calling onFailure with each error. Stops early when ShouldStopRetry
// says so (the resolver's "couldn't find ip", "ip version error" and "ipv6 disabled", and
// "reject loopback connection") and when ctx ends during a wait. A failure returns the
// attempt's own error, never the context's.
template <typename T, typename Attempt, typename OnFailure>
Result<T> Retry(const ContextPtr& ctx, Attempt&& attempt, OnFailure&& onFailure) {
  slowdown::SlowDown s = slowdown::New();
  Error last;
  for (int i = 0; i < kMaxRetries; ++i) {
    Result<T> r = attempt(ctx);
    if (r.ok()) return r;
    last = r.error();
    onFailure(last);
    if (ShouldStopRetry(last)) return last;
    if (s.Wait(ctx)) return last;
  }
  return last;
}

}  // namespace torvane::tunnel
