#pragma once
// The end of a listener's accept or read loop. Closing a socket that a loop is blocked on
// releases the port only when the loop has left its call, so a listener's Close waits for its
// loop to end: a new listener may bind the same port right after.
#include <mutex>
#include "core/common/runtime/sync.h"

namespace torvane::listener::serve {

class LoopExit {
 public:
  // Called by the loop as it ends.
  void Done() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  CondVar cv_;
  bool done_ = false;
};

}  // namespace torvane::listener::serve
