#pragma once
// The one-slot store shared by the read-deadline wrappers, and the deadline it waits against.
//
//   null    idle: no background read runs, no result waits
//   result  a background read finished; its result waits for the next read of its kind
//   empty   a background read runs and will leave its result here
//
// The wrapper's mutex guards the slot, the deadline and the direct-read mark, so a deadline set
// beside a read is seen consistently; waiters sleep on a condition variable that every change
// (a result, a moved deadline) notifies.
#include <mutex>

#include "core/common/runtime/sync.h"
#include "core/common/runtime/time.h"

namespace torvane::net::deadline::detail {

enum class SlotState { kNull, kResult, kEmpty };

struct SlotBase {
  std::mutex mu;
  CondVar cv;
  SlotState state = SlotState::kNull;
  TimePoint deadline = kNoDeadline;
  bool disable_pipe = false;  // once set, reads and deadlines go straight to the inner object
  bool in_read = false;       // a direct inner read runs now

  bool DeadlinePassed() const { return deadline != kNoDeadline && Now() >= deadline; }
  // Sleeps until notified or the deadline (which may move while sleeping).
  void Sleep(std::unique_lock<std::mutex>& lk) {
    if (deadline == kNoDeadline) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, deadline);
    }
  }
};

}  // namespace torvane::net::deadline::detail
