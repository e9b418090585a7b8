#include "core/common/net/relay.h"

#include <atomic>
#include <exception>

#include "core/common/encoding/format.h"
#include "core/common/net/copy.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"

namespace torvane::net {

namespace {

std::atomic<int64_t> g_half_close_timeout_ns{
    std::chrono::duration_cast<nanoseconds>(kRelayHalfCloseTimeout).count()};

// The state both directions of one relay share.
struct RelayState {
  std::atomic<bool> one_ended{false};    // one direction has ended
  std::atomic<bool> half_closed{false};  // ... and the other now runs under the idle limit
  std::atomic<bool> idle_closed{false};  // the idle limit ended the relay
  Duration idle_limit;
};

// Copies src to dst and ends dst's write side the way the copy ended. Once the other direction
// has ended, src's reads carry a deadline: the copy goes on while bytes keep coming, and ends
// (closing dst) after idle_limit without any.
void CopyHalf(const ConnPtr& dst, const ConnPtr& src, RelayState& state) {
  for (;;) {
    int64_t moved = 0;
    auto r = Copy(dst, src, &moved);
    if (r.ok()) {
      CloseWrite(dst);
      return;
    }
    // Only the relay sets src's read deadline once half-closed, and a read that timed out left
    // nothing in flight (every byte read was written), so the copy may simply start again.
    if (r.error().Timeout() && state.half_closed.load(std::memory_order_acquire)) {
      if (moved > 0) {
        src->SetReadDeadline(After(state.idle_limit));
        continue;
      }
      state.idle_closed.store(true);
    }
    dst->Close();
    return;
  }
}

// Called by each direction as it ends: the first one starts the idle limit on the direction
// still running, which reads still_reading.
void DirectionEnded(RelayState& state, const ConnPtr& still_reading) {
  if (state.one_ended.exchange(true) || state.idle_limit <= Duration(0)) return;
  state.half_closed.store(true, std::memory_order_release);
  still_reading->SetReadDeadline(After(state.idle_limit));
}

}  // namespace

void SetRelayHalfCloseTimeout(Duration d) {
  g_half_close_timeout_ns.store(std::chrono::duration_cast<nanoseconds>(d).count());
}

Duration RelayHalfCloseTimeout() { return nanoseconds(g_half_close_timeout_ns.load()); }

RelayResult Relay(const ConnPtr& left, const ConnPtr& right) {
  auto state = std::make_shared<RelayState>();
  state->idle_limit = RelayHalfCloseTimeout();
  auto done = std::make_shared<Signal>();
  // A relay may sit idle for hours: neither of its fibers keeps the stack pages that the
  // handshake and the dial before it (or an earlier fiber on a reused stack) touched, once it
  // waits long. A short connection ends before that and leaves them warm for the next one.
  // This fiber copies the other direction right after, waiting for its first bytes: the new
  // one runs beside it, on the worker whose epoll already watches the connection.
  Error started = TryStartTaskBeside("relay", [left, right, done, state] {
    runtime::TrimStackWhenIdle();
    CopyHalf(left, right, *state);
    // This fiber ends next: the partner it wakes (a new read deadline, the done signal) runs
    // here rather than moving the connection to an idle worker.
    runtime::WaitsNext();
    DirectionEnded(*state, left);
    done->Fire();
  });
  if (started) {
    // No task for the second direction: the relay does not start half-way.
    left->Close();
    right->Close();
    return RelayResult{.start_error = Errorf("relay: %w", started)};
  }
  runtime::TrimStackWhenIdle();
  CopyHalf(right, left, *state);
  runtime::WaitsNext();  // waits for the other direction next
  DirectionEnded(*state, right);
  done->Wait();
  left->Close();
  right->Close();
  return RelayResult{.idle_after_half_close = state->idle_closed.load()};
}

}  // namespace torvane::net
