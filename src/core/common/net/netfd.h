#pragma once
// The descriptor under every socket connection and listener: non-blocking, with read and write
// deadlines and a close that any thread may call while other threads are blocked on it.
//
// A call first tries its system call; when that would block, it waits:
// - on a fiber (every task), the fiber parks on its worker's epoll: the descriptor is registered
//   once, edge-triggered, with the epoll of the worker where it first waits; readiness, the
//   deadline (a timer of the worker) or a wake from SetDeadline or Close makes it runnable again;
// - on a plain thread (main thread, tests, the blocking pool), it waits in ppoll() on the socket
//   and on its own thread's wake-up eventfd (one per thread, made on first use), which sits in
//   the socket's waiter list for that direction while it waits.
// Setting a deadline or closing wakes both kinds of waiter, so each re-checks its conditions at
// once. Nothing polls in slices and no connection owns an extra descriptor.
//
// Close marks the descriptor closed and wakes every waiter; the system descriptor is closed only
// when the last call in flight has left (an in-use counter), so a racing call never reaches a
// descriptor number that the system has already handed to someone else.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane::runtime {
struct PollDesc;
}

namespace torvane::net {

class NetFD {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of fd, which must be non-blocking.
  explicit NetFD(int fd);
  ~NetFD();
  NetFD(const NetFD&) = delete;
  NetFD& operator=(const NetFD&) = delete;

  // The system descriptor; only meaningful between Acquire and Release.
  int Sysfd() const { return fd_; }

  // Marks a call in flight; false once closed. Each successful Acquire needs one Release.
  bool Acquire();
  void Release();
  // Marks the descriptor closed and wakes every waiter; false when it was closed already.
  bool Close();
  bool IsClosed() const;

  void SetDeadline(Dir d, TimePoint t);
  TimePoint Deadline(Dir d) const;

  // The state check before a system call: errors::NetClosing once closed, errors::Timeout once
  // the deadline of that direction has passed; no error otherwise.
  Error Check(Dir d) const;
  // Blocks until the socket is ready in direction d (or reports an error condition), the
  // deadline passes (errors::Timeout) or the descriptor is closed (errors::NetClosing). May
  // return early without error; the caller simply retries its system call.
  Error Wait(Dir d);
  // The readiness edges of direction d seen so far, read before a system call; given to
  // Wait(d, edges) after that call found the socket not ready, a ready mark the call has
  // already used up no longer ends the wait at once (a plain thread polls and needs none).
  uint32_t Edges(Dir d) const;
  Error Wait(Dir d, uint32_t edges);
  // Blocks for up to `pause` whatever the socket's readiness, ending early when the deadline of
  // direction d passes (errors::Timeout) or the descriptor is closed (errors::NetClosing). For
  // backing off from a failure that readiness does not clear, such as a full descriptor table.
  Error Pause(Dir d, Duration pause);

  // Holds the descriptor in use for a scope.
  class Use {
   public:
    explicit Use(NetFD& fd) : fd_(fd), ok_(fd.Acquire()) {}
    ~Use() {
      if (ok_) fd_.Release();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    NetFD& fd_;
    bool ok_;
  };

 private:
  struct Waiter {
    int wakefd;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };
  void WakeLocked(Dir d);
  void WakeAll(Dir d);
  // The fiber side of Block.
  Error Park(Dir d, bool watch_socket, int64_t until_ns, const uint32_t* edges = nullptr);
  // The plain-thread side: ppoll on the socket and the thread's wake-up descriptor.
  Error BlockThread(Dir d, bool watch_socket, int64_t until_ns);
  // Wait and Pause: `watch_socket` false waits on the wake-up descriptor alone, until `until_ns`.
  Error Block(Dir d, bool watch_socket, int64_t until_ns, const uint32_t* edges = nullptr);
  void CloseSystemFd();

  static constexpr uint64_t kClosedBit = uint64_t{1} << 63;

  int fd_;
  std::atomic<uint64_t> state_{0};             // kClosedBit | calls in flight
  std::atomic<int64_t> deadline_[2] = {0, 0};  // steady-clock nanoseconds; 0 = none
  std::mutex mu_;                              // guards the waiter lists, never held across a wait
  Waiter* waiters_[2] = {nullptr, nullptr};
  runtime::PollDesc* pd_;  // readiness for fibers
};

// The calling thread's wake-up eventfd (made on first use; -1 when the system refused one).
int ThreadWakeFd();
// Makes a wake-up descriptor readable; safe to call while its thread is not waiting.
void PokeWakeFd(int fd);
// Consumes a pending wake-up.
void DrainWakeFd(int fd);

// Steady-clock nanoseconds of a deadline; kNoDeadline is 0.
int64_t DeadlineNanos(TimePoint t);
// What is left until a deadline in steady-clock nanoseconds (0: none).
struct PollTimeout {
  bool expired = false;
  bool infinite = true;
  int64_t nanos = 0;
};
PollTimeout TimeoutUntil(int64_t deadline_ns);

// Without a wake-up descriptor (the process ran out of descriptors) a waiter cannot be woken;
// it then re-checks close, cancellation and deadline at this interval until one can be made.
inline constexpr int64_t kNoWakeFdRecheckNanos = 50'000'000;

// Makes the process ignore SIGPIPE (once): broken connections are reported as errors instead.
void IgnoreSigpipe();

}  // namespace torvane::net
