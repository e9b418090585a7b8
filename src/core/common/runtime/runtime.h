#pragma once
// The runtime under tasks: stackful fibers on one event loop per core.
//
// `StartTask` (task.h) starts a fiber. Fibers run on N worker threads (N = cores, at least 2); each
// worker has a run queue, an edge-triggered epoll, a wake-up eventfd and a heap of timers. A
// worker with nothing to run steals from the others, and a worker that queues work while busy
// wakes an idle one, so a hot listener does not pin one core.
//
// Blocking-style code stays blocking-style: a call that must wait parks its fiber (the worker
// runs others meanwhile) and is made runnable again by whoever completes the wait. Code that is
// not on a fiber (the main thread, tests, the blocking pool, service threads) blocks its thread
// as before: every waiting primitive works from both.
//
// A parked fiber may resume on another worker: nothing may keep a pointer to thread_local state
// across a wait (use TaskLocalInt for task-scoped counters).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/common/runtime/time.h"

namespace torvane::runtime {

struct Fiber;

// The running fiber; nullptr on a thread that is not running one.
Fiber* Current();

// Parks the current fiber until Unpark. May return early: every caller re-checks its condition
// in a loop. Must be called on a fiber.
void Park();
// Makes a parked fiber runnable (or lets its next Park return at once). Safe from any thread.
// The caller must make sure f has not finished (hold the lock that f takes before it leaves its
// wait).
void Unpark(Fiber* f);
// Keeps f from being freed until the matching ReleaseFiber, so that a waker may let f leave its
// wait first and unpark it afterwards (a spurious wake then, which Park allows).
void HoldFiber(Fiber* f);
void ReleaseFiber(Fiber* f);
// Lets the other runnable fibers of this worker run first. No-op off fiber.
void Yield();
// Tells the scheduler that the current fiber waits or ends right after (a relay direction that
// has ended and wakes its partner on the way out): a fiber it makes runnable until then runs
// next on this worker, where its descriptors are watched, instead of on an idle worker woken
// for it. No-op off fiber.
void WaitsNext();

// Timers driven by the worker loops (timer.cpp builds Timer and Ticker on these).
struct TimerHeap;
struct TimerEntry {
  static constexpr size_t kNotQueued = static_cast<size_t>(-1);
  TimePoint when;
  Duration period{0};  // > 0 for tickers
  std::function<void()> fn;
  size_t index = kNotQueued;         // heap position, guarded by the heap's lock
  TimerHeap* heap = nullptr;         // chosen on the first arm, then fixed
  std::shared_ptr<TimerEntry> self;  // keeps the entry alive while it is queued
  Fiber* unpark = nullptr;           // park timers: unparked under the heap's lock
};
// (Re)arms e at when; true when it was pending.
bool ArmTimer(const std::shared_ptr<TimerEntry>& e, TimePoint when);
bool DisarmTimer(TimerEntry* e);
void SetTimerPeriod(TimerEntry* e, Duration period);

// Unparks a fiber when a time comes, driven by its worker's loop. Cancel (or the destructor)
// returns only when the timer can no longer touch the fiber.
class ParkTimer {
 public:
  ParkTimer() = default;
  ~ParkTimer() { Cancel(); }
  ParkTimer(const ParkTimer&) = delete;
  ParkTimer& operator=(const ParkTimer&) = delete;
  // Arms (or re-arms) the timer for the current fiber.
  void Arm(TimePoint when);
  void Cancel();

 private:
  TimerEntry e_;
};

// Sleeps for d (or until t): parks a fiber, sleeps a thread.
void SleepFor(Duration d);
void SleepUntil(TimePoint t);

// Runs fn on the bounded blocking pool and parks the calling fiber until it returns (calls fn
// directly when not on a fiber). For calls that can only block: getaddrinfo, file reads, LMDB
// commits, /proc walks. An exception thrown by fn is rethrown here.
void RunBlockingVoid(std::function<void()> fn);
template <typename F>
auto RunBlocking(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    RunBlockingVoid(std::forward<F>(fn));
  } else {
    std::optional<R> out;
    RunBlockingVoid([&] { out.emplace(fn()); });
    return std::move(*out);
  }
}

// Task-scoped integers (recursion depth counters and the like): one per fiber, one per plain
// thread. The reference stays valid for the caller's fiber across waits.
int NewTaskLocalKey();  // at most 8 keys in the process
int& TaskLocalInt(int key);

// The current task's name ("" off fiber).
std::string_view CurrentName();
// Bounds of the current fiber's stack (false off fiber).
bool CurrentStack(const void** lo, size_t* size);

// Gives the pages of the current fiber's stack below its frames in use back to the system: for
// a fiber that went deep once (a handshake, a dial) and now waits a long time. A system call;
// no-op off fiber.
void TrimStack();
// Asks for TrimStack later: once one of this fiber's waits for a descriptor (a socket read or
// write that must wait) has lasted 100 ms. A fiber that never waits that long keeps its pages
// for the next fiber on its stack, and the pool gives them back when many such stacks are free.
// For a fiber that may wait a long time after going deep, without a system call on the way
// when it does not. No-op off fiber.
void TrimStackWhenIdle();

size_t WorkerCount();
// The index of the worker running the caller (-1 off the workers).
int CurrentWorker();
// Starts a fiber that stays on one worker (tests that need two fibers on known workers, and
// pipelines whose stages hand work to each other on one worker). Other workers never take it;
// while only such fibers wait for a busy worker, the others sleep.
// False as Spawn.
bool SpawnPinned(size_t worker, std::string_view name, std::function<void()> fn);

struct Stats {
  size_t workers = 0;
  size_t idle_workers = 0;    // sleeping in their loop
  size_t fibers = 0;          // started and not finished (queued ones included)
  size_t stacks = 0;          // stacks mapped now (in use, free, or free without memory)
  size_t stacks_warm = 0;     // free stacks that keep their pages for a quick reuse
  size_t stacks_in_use = 0;   // held by started fibers
  size_t stacks_guarded = 0;  // mapped with a guard page (the rest come from slabs)
  size_t blocking_threads = 0;
};
Stats GetStats();
// Waits until no fiber runs. True when that happened before deadline.
bool WaitIdle(TimePoint deadline);
size_t StackSize();
// Starts a fiber with its stack; false (errno set, fn not taken) when no stack can be had.
bool Spawn(std::string_view name, std::function<void()>&& fn);
// As Spawn, for a caller that waits right after (the first fiber of a pair starting the
// second, whose descriptors it shares): the new fiber runs next on the caller's worker, and no
// idle worker is woken to take it over. On a plain thread the same as Spawn.
bool SpawnBeside(std::string_view name, std::function<void()>&& fn);

// For tests: failures and limits injected into the runtime.
namespace inject {
// Tests: the next n fibers named name fail to start as if there were no memory for a stack.
void FailNextSpawns(size_t n, std::string_view name);
// Tests: how many stacks may have guard pages before stacks come from slabs; the former budget.
size_t SetGuardedStackBudget(size_t n);
}  // namespace inject

// Readiness of descriptors, for net::NetFD. A PollDesc is registered once with the epoll of
// the worker that first waits on it; events set its ready bits and unpark its waiters.
struct PollDesc;
struct PollWaiter {
  Fiber* fiber = nullptr;  // cleared by the waker
  Fiber* owner = nullptr;
  PollWaiter* prev = nullptr;
  PollWaiter* next = nullptr;
};
PollDesc* NewPollDesc();
// Forgets the descriptor; events still in flight for it are ignored. No waiter may remain.
void FreePollDesc(PollDesc* pd);
// The current fiber waits for readiness of direction dir (0 read, 1 write) of fd until
// Unpark, a deadline of until (kNoDeadline: none), or an edge. Registers fd on first use.
// `check` is evaluated under the descriptor's lock after the waiter is queued; when it
// returns true the wait ends at once (the closed mark or a deadline moved). Returns false when
// the descriptor cannot be registered (the caller falls back to a thread wait).
// `seen`, when given, is EdgeCount(pd, dir) read before the system call that found fd not ready:
// a ready mark left by an edge up to that count is dropped and the wait goes on.
bool WaitReady(PollDesc* pd, int fd, int dir, TimePoint until, const std::function<bool()>& check,
               const uint32_t* seen = nullptr);
// How many readiness edges of direction dir were handled for pd so far (wraps around).
uint32_t EdgeCount(PollDesc* pd, int dir);
// Takes fd out of the epoll it was registered with (before fd is handed to another PollDesc).
void ForgetFd(PollDesc* pd, int fd);
// Wakes every fiber waiting on pd in direction dir.
void WakeWaiters(PollDesc* pd, int dir);

}  // namespace torvane::runtime
