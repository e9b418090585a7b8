#include "core/common/runtime/runtime.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/assert.h"
#include "core/common/runtime/task.h"

#if defined(__SANITIZE_ADDRESS__)
#define TORVANE_RT_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TORVANE_RT_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVANE_RT_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TORVANE_RT_TSAN 1
#endif
#endif

#ifdef TORVANE_RT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#ifdef TORVANE_RT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace torvane::runtime {

using boost::context::detail::fcontext_t;
using boost::context::detail::jump_fcontext;
using boost::context::detail::make_fcontext;
using boost::context::detail::transfer_t;

namespace {

#if defined(TORVANE_RT_ASAN) || defined(TORVANE_RT_TSAN)
// Sanitizers enlarge every frame with red zones and shadow bookkeeping.
constexpr size_t kStackSize = 2 << 20;
#else
constexpr size_t kStackSize = 256 << 10;
#endif
constexpr size_t kGuard = 4096;
// TrimStack keeps this much below its frame: the frames of the madvise call itself (a
// sanitizer's interceptor among them) lie there while the pages go, and zeroed they would lose
// their way back. Without a sanitizer that call is the system call's wrapper, a few bytes of
// stack: 1 KiB is room enough. The margin is not a page: the page below the frame was touched
// by the handshake and the dial before, and a whole page of margin would keep it with an idle
// tunnel's fiber for the tunnel's life even when the frames of its waits fit above it.
#if defined(TORVANE_RT_ASAN) || defined(TORVANE_RT_TSAN)
constexpr uintptr_t kTrimMargin = 32 << 10;
#else
constexpr uintptr_t kTrimMargin = 1 << 10;
#endif
// The trim of a waiting fiber runs at the bottom of its wait, where nothing is called after it
// but the system call's wrapper (a return address): it keeps less, so that the frames of the
// wait do not make it keep a page below them that the handshake touched.
#if defined(TORVANE_RT_ASAN) || defined(TORVANE_RT_TSAN)
constexpr uintptr_t kIdleTrimMargin = kTrimMargin;
#else
constexpr uintptr_t kIdleTrimMargin = 256;
#endif
// Free stacks kept for reuse; more are unmapped.
constexpr size_t kMaxPooledStacks = 1024;
// Free stacks past kWarmStacks that have not been reused for this long give their memory back
// (a burst of handshakes leaves up to kMaxPooledStacks stacks with the pages its fibers
// touched); a worker with nothing to run does it.
constexpr Duration kPoolTrimAfter = seconds(2);
// TrimStackWhenIdle: a wait for a descriptor that lasts this long trims the stack. Short
// connections end before that and leave their pages to the next fiber on the stack, which
// would only fault them back in (zeroed) had they been given back.
constexpr Duration kIdleTrimDelay = milliseconds(100);
// Free stacks that keep the pages of a fiber that asked for a trim but never waited long: the
// first this many stay as they are (a stream of short connections reuses them warm); a stack
// freed past them gives back all but its top page, as the trim would have.
constexpr size_t kWarmStacks = 64;
// A worker runs at most this many fibers in a row before it looks at its epoll again.
constexpr int kBatch = 64;
// A fiber that wakes another within this time of starting its run is taken to wait soon.
constexpr int64_t kShortRunNanos = 50'000;
// Blocking-pool threads that found no work for this long exit.
constexpr auto kBlockingIdleExit = seconds(10);
#ifndef NDEBUG
constexpr auto kStallReport = milliseconds(500);
#endif

enum FiberState : int { kRunning = 0, kParked = 1, kNotified = 2 };
enum Action : int { kParkAction, kYieldAction, kExitAction };

struct Stack {
  void* base = nullptr;  // the mapping, guard page first (or the slot of a slab stack)
  size_t total = 0;
  bool guarded = false;  // a guard page below it (else a slab stack)
  int64_t freed_at = 0;  // when it last came back to the pool (NowNanos)
  void* lo() const { return static_cast<char*>(base) + kGuard; }
  size_t size() const { return total - kGuard; }
  void* top() const { return static_cast<char*>(base) + total; }
};

struct Worker;

}  // namespace

struct Fiber {
  char name[32];
  std::function<void()> fn;
  fcontext_t ctx = nullptr;   // saved context while switched out
  fcontext_t back = nullptr;  // the scheduler it returns to
  Stack stack;
  std::atomic<int> state{kRunning};
  // Wakers between HoldFiber and ReleaseFiber: the fiber is not freed until they are done.
  std::atomic<int> holds{0};
  std::atomic<Worker*> home{nullptr};  // the worker it last ran on
  bool pinned = false;                 // never stolen; always resumed on home
  Action action = kParkAction;
  bool trim_when_idle = false;  // TrimStackWhenIdle asked, not yet done
  int locals[8] = {};
  void* asan_fake = nullptr;
  void* tsan = nullptr;
};

struct TimerHeap {
  std::mutex mu;
  std::vector<TimerEntry*> heap;
  Worker* owner = nullptr;

  bool Less(size_t a, size_t b) const { return heap[a]->when < heap[b]->when; }
  void Swap(size_t a, size_t b) {
    std::swap(heap[a], heap[b]);
    heap[a]->index = a;
    heap[b]->index = b;
  }
  void Up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!Less(i, parent)) break;
      Swap(i, parent);
      i = parent;
    }
  }
  void Down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < heap.size() && Less(l, m)) m = l;
      if (r < heap.size() && Less(r, m)) m = r;
      if (m == i) return;
      Swap(i, m);
      i = m;
    }
  }
  void Push(TimerEntry* e) {
    e->index = heap.size();
    heap.push_back(e);
    Up(e->index);
  }
  void Remove(size_t i) {
    TORVANE_ASSERT(i < heap.size() && heap[i]->index == i, "timer heap: an entry's index is stale");
    heap[i]->index = TimerEntry::kNotQueued;
    size_t last = heap.size() - 1;
    if (i != last) {
      heap[i] = heap[last];
      heap[i]->index = i;
      heap.pop_back();
      Down(i);
      Up(i);
    } else {
      heap.pop_back();
    }
  }
};

struct PollDesc {
  std::mutex mu;
  uint32_t index = 0;
  uint32_t gen = 0;
  bool registered = false;
  // Writability is watched from the first write wait on: a socket whose writes never wait
  // raises no write edges (the one of the registration, of a shutdown), each a trip of its
  // worker through epoll for nothing.
  bool watch_out = false;
  int epfd = -1;  // the epoll it is registered with
  bool ready[2] = {false, false};
  // Edges handled per direction (written under mu, read without it): a caller that read the
  // count before its system call found nothing tells a ready mark set before that call, which
  // the call has already used up, from a new edge.
  std::atomic<uint32_t> edges[2] = {0, 0};
  PollWaiter* head[2] = {nullptr, nullptr};
  PollDesc* next_free = nullptr;
};

namespace {

struct Worker {
  int index = 0;
  int epfd = -1;
  int wakefd = -1;
  std::mutex mu;  // the run queue
  std::deque<Fiber*> runq;
  std::atomic<size_t> qlen{0};
  std::atomic<size_t> pinned_qlen{0};  // of qlen, fibers pinned here: no other worker takes them
  std::atomic<bool> sleeping{false};
  std::atomic<bool> poked{false};
  TimerHeap timers;
  Fiber* current = nullptr;  // only its own thread touches it
  int64_t run_since = 0;     // when current started its run (steady nanoseconds); the same
  void* stack_lo = nullptr;  // the thread's own stack, for the sanitizers
  size_t stack_size = 0;
  void* asan_fake = nullptr;
  void* tsan_sched = nullptr;
  // Watchdog: when the running fiber started (steady nanoseconds, 0 when none) and its name.
  std::atomic<int64_t> run_start{0};
  std::atomic<uint64_t> run_seq{0};
  std::array<std::atomic<uint64_t>, 4> run_name{};
};

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The worker of the calling thread. Read through a function that is never inlined: a fiber that
// parked may continue on another thread, and a cached thread_local address would then be stale.
thread_local Worker* tls_worker = nullptr;
[[gnu::noinline]] Worker* ThisWorker() {
  asm volatile("" ::: "memory");
  return tls_worker;
}

// Task-local slots of plain threads.
thread_local int tls_locals[8] = {};
[[gnu::noinline]] int* ThreadLocals() {
  asm volatile("" ::: "memory");
  return tls_locals;
}

void Poke(Worker* w) {
  if (w->poked.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  while (::write(w->wakefd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Fiber stacks. The first ones get a guard page below them (an overflow faults at once), but a
// guard splits its mapping in two, and the kernel caps the mappings of a process
// (vm.max_map_count, 65530 by default): at about 32,000 guarded stacks every further mmap fails.
// So guarded stacks use at most a quarter of that cap (two mappings each); past it stacks are
// carved from slabs of kSlabStacks stacks in one mapping, without guard pages: the scheduler
// checks the stack pointer of every fiber that switches out, and one found below its stack
// aborts with the fiber's name (a canary word would cost each stack a resident page). Slab
// stacks are never unmapped (that would split the slab): once more than kMaxPooledStacks are
// free, a freed one gives its pages back (MADV_DONTNEED) and waits for reuse holding address
// space only.
class StackPool {
 public:
  StackPool() : guard_budget_(DefaultGuardBudget()) {}

  // Maps (or reuses) a stack; false with errno set when there is no memory for one.
  bool Get(Stack* out) {
    {
      std::lock_guard lock(mu_);
      std::vector<Stack>* from = !hot_.empty() ? &hot_ : !cold_.empty() ? &cold_ : nullptr;
      if (from) {
        *out = from->back();
        from->pop_back();
        hot_count_.store(hot_.size(), std::memory_order_relaxed);
        const bool was_cold = from == &cold_;
        ++in_use_;
        if (was_cold) RegisterRoot(*out);
        return true;
      }
      if (guarded_ < guard_budget_) {
        if (MapGuarded(out)) {
          ++guarded_;
          ++in_use_;
          RegisterRoot(*out);
          return true;
        }
        // Fall through to a slab: the mapping cap may be nearer than the budget assumed.
      }
      if (slab_free_.empty() && !MapSlab()) return false;
      *out = slab_free_.back();
      slab_free_.pop_back();
      ++in_use_;
      RegisterRoot(*out);
      return true;
    }
  }

  // deep: the last fiber asked for a trim that never came (it never waited long).
  void Put(Stack s, bool deep = false) {
    // Read without the lock: a count a little off only moves the line between warm and trimmed.
    if (deep && hot_count_.load(std::memory_order_relaxed) >= kWarmStacks) {
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      if (s.size() > page) ::madvise(s.lo(), s.size() - page, MADV_DONTNEED);
    }
#ifdef TORVANE_RT_ASAN
    // A finished fiber leaves the red zones of its outermost frames (which never return)
    // poisoned; every other frame unpoisoned its own on the way out.
    constexpr size_t kTop = 64 << 10;
    __asan_unpoison_memory_region(static_cast<char*>(s.top()) - kTop, kTop);
#endif
    s.freed_at = NowNanos();
    std::unique_lock lock(mu_);
    --in_use_;
    if (hot_.size() < kMaxPooledStacks) {
      hot_.push_back(s);
      hot_count_.store(hot_.size(), std::memory_order_relaxed);
      return;
    }
    lock.unlock();
    Release(s);
  }

  // Whether free stacks past the warm ones keep their pages (a trim has work to do).
  bool HasExcess() const { return hot_count_.load(std::memory_order_relaxed) > kWarmStacks; }

  // Gives back the memory of the free stacks past the warm ones that have waited for reuse
  // longer than kPoolTrimAfter (the oldest first); the number released.
  size_t TrimIdle() {
    // Idle workers come here often while a burst drains; one look per quarter of the delay is
    // enough, and keeps them off the pool's lock.
    const int64_t now = NowNanos();
    const int64_t delay = std::chrono::nanoseconds(kPoolTrimAfter).count();
    int64_t next = next_trim_.load(std::memory_order_relaxed);
    if (now < next || !next_trim_.compare_exchange_strong(next, now + delay / 4)) return 0;
    const int64_t before = now - delay;
    std::vector<Stack> idle;
    {
      std::lock_guard lock(mu_);
      size_t n = 0;
      while (n < hot_.size() && hot_.size() - n > kWarmStacks && hot_[n].freed_at <= before) ++n;
      if (n == 0) return 0;
      idle.assign(hot_.begin(), hot_.begin() + static_cast<ptrdiff_t>(n));
      hot_.erase(hot_.begin(), hot_.begin() + static_cast<ptrdiff_t>(n));
      hot_count_.store(hot_.size(), std::memory_order_relaxed);
    }
    for (const Stack& s : idle) Release(s);
    return idle.size();
  }

  // Stacks mapped now (a slab counts its stacks): in use, pooled, or kept as address space.
  size_t Mapped() const { return mapped_.load(std::memory_order_relaxed); }
  // Free stacks that keep their pages for a quick reuse.
  size_t Warm() const { return hot_count_.load(std::memory_order_relaxed); }
  size_t InUse() {
    std::lock_guard lock(mu_);
    return in_use_;
  }
  size_t Guarded() {
    std::lock_guard lock(mu_);
    return guarded_;
  }

  size_t SetGuardBudget(size_t n) {
    std::lock_guard lock(mu_);
    return std::exchange(guard_budget_, n);
  }

  // Aborts when a fiber switched out with its stack pointer sp below its stack s.
  static void CheckStackPointer(const Stack& s, const void* sp, const char* name) {
    if (sp >= s.lo()) return;
    std::fprintf(stderr, "runtime: task %s overflowed its stack of %zu bytes\n", name, s.size());
    std::abort();
  }

 private:
  static constexpr size_t kSlabStacks = 64;

  static size_t DefaultGuardBudget() {
    long long cap = 65530;
    if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
      if (std::fscanf(f, "%lld", &cap) != 1 || cap <= 0) cap = 65530;
      std::fclose(f);
    }
    // Two mappings per guarded stack, a quarter of the cap for them all: the rest stays for the
    // heap, libraries, sockets' buffers and the sanitizers.
    return static_cast<size_t>(cap / 8);
  }

  static void RegisterRoot([[maybe_unused]] const Stack& s) {
#ifdef TORVANE_RT_ASAN
    // The leak checker scans thread stacks only: what a parked fiber holds lives on its stack.
    __lsan_register_root_region(s.lo(), s.size());
#endif
  }
  static void UnregisterRoot([[maybe_unused]] const Stack& s) {
#ifdef TORVANE_RT_ASAN
    __lsan_unregister_root_region(s.lo(), s.size());
#endif
  }

  // A free stack that leaves the pool: a guarded one is unmapped, a slab one keeps its address
  // range (and the slab whole) but no memory.
  void Release(const Stack& s) {
    std::unique_lock lock(mu_);
    UnregisterRoot(s);
    if (s.guarded) {
      --guarded_;
      lock.unlock();
      ::munmap(s.base, s.total);
      mapped_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    lock.unlock();
    ::madvise(s.lo(), s.size(), MADV_DONTNEED);
    lock.lock();
    cold_.push_back(s);
  }

  bool MapGuarded(Stack* out) {
    size_t total = kStackSize + kGuard;
    void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    if (::mprotect(p, kGuard, PROT_NONE) != 0) {
      ::munmap(p, total);
      return false;
    }
    mapped_.fetch_add(1, std::memory_order_relaxed);
    *out = Stack{p, total, true};
    return true;
  }

  // Maps a slab and queues its stacks as free; under mu_.
  bool MapSlab() {
    // The guard's room stays part of each stack's slot, so that slab and guarded stacks have one
    // layout (the usable part starts one page up).
    const size_t slot = kStackSize + kGuard;
    void* p = ::mmap(nullptr, slot * kSlabStacks, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    if (!slab_logged_) {
      slab_logged_ = true;
      std::fprintf(
          stderr,
          "runtime: %zu fiber stacks with guard pages in use; further stacks come from slabs "
          "without guard pages (the mapping cap vm.max_map_count)\n",
          guarded_);
    }
    for (size_t i = kSlabStacks; i-- > 0;)
      slab_free_.push_back(Stack{static_cast<char*>(p) + i * slot, slot, false});
    mapped_.fetch_add(kSlabStacks, std::memory_order_relaxed);
    return true;
  }

  std::mutex mu_;
  std::vector<Stack> hot_;  // free stacks ready for reuse, pages as the last fiber left them
  std::atomic<size_t> hot_count_{0};  // hot_.size(), for readers without the lock
  std::vector<Stack> cold_;           // free slab stacks whose pages were given back
  std::vector<Stack> slab_free_;      // never used slab stacks
  size_t in_use_ = 0;
  size_t guarded_ = 0;  // guarded stacks mapped
  size_t guard_budget_;
  bool slab_logged_ = false;
  std::atomic<size_t> mapped_{0};
  std::atomic<int64_t> next_trim_{0};  // TrimIdle looks again from then on
};

// Runs calls that can only block on a few threads of their own.
class BlockingPool {
 public:
  explicit BlockingPool(size_t max) : max_(max) {}

  struct Job {
    std::function<void()> fn;
    std::exception_ptr error;
    std::mutex mu;
    bool done = false;
    Fiber* waiter = nullptr;
  };

  void Submit(Job* job) {
    std::unique_lock lock(mu_);
    queue_.push_back(job);
    if (idle_ > 0) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ < max_) {
      ++threads_;
      lock.unlock();
      detail::StartServiceThread("blocking", [this] { Main(); });
    }
  }

  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void Main() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kBlockingIdleExit, [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        job->fn();
      } catch (...) {
        job->error = std::current_exception();
      }
      {
        std::lock_guard jl(job->mu);
        job->done = true;
        Unpark(job->waiter);
      }
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Poll descriptors live in chunks that are never freed: an event harvested for a descriptor
// that has just gone finds a valid object whose generation no longer matches.
class PollTable {
 public:
  PollDesc* New() {
    std::lock_guard lock(mu_);
    if (!free_) {
      auto* chunk = new PollDesc[kChunk];
      uint32_t base = static_cast<uint32_t>(chunks_.size() * kChunk);
      for (size_t i = kChunk; i-- > 0;) {
        chunk[i].index = base + static_cast<uint32_t>(i);
        chunk[i].next_free = free_;
        free_ = &chunk[i];
      }
      if (chunks_.size() >= kMaxChunks) {
        std::fprintf(stderr, "runtime: too many descriptors\n");
        std::abort();
      }
      table_[chunks_.size()].store(chunk, std::memory_order_release);
      chunks_.push_back(chunk);
    }
    PollDesc* pd = free_;
    free_ = pd->next_free;
    return pd;
  }

  void Free(PollDesc* pd) {
    {
      std::lock_guard dl(pd->mu);
      ++pd->gen;
      pd->registered = false;
      pd->watch_out = false;
      pd->ready[0] = pd->ready[1] = false;
      pd->head[0] = pd->head[1] = nullptr;
    }
    std::lock_guard lock(mu_);
    pd->next_free = free_;
    free_ = pd;
  }

  PollDesc* Find(uint32_t index) {
    size_t c = index / kChunk;
    if (c >= kMaxChunks) return nullptr;
    PollDesc* chunk = table_[c].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunk] : nullptr;
  }

 private:
  static constexpr size_t kChunk = 1024;
  static constexpr size_t kMaxChunks = 1 << 14;
  std::mutex mu_;
  PollDesc* free_ = nullptr;
  std::vector<PollDesc*> chunks_;
  std::unique_ptr<std::atomic<PollDesc*>[]> table_ { new std::atomic<PollDesc*>[ kMaxChunks ]() };
};

constexpr uint64_t kWakeToken = ~uint64_t{0};

class Runtime {
 public:
  Runtime() : blocking_(std::clamp<size_t>(4 * Cores(), 8, 64)) {
    size_t n = std::max<size_t>(2, Cores());
    workers_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto* w = new Worker;
      w->index = static_cast<int>(i);
      w->timers.owner = w;
      w->epfd = ::epoll_create1(EPOLL_CLOEXEC);
      w->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (w->epfd < 0 || w->wakefd < 0) {
        std::fprintf(stderr, "runtime: cannot create the event loop of worker %zu: %s\n", i,
                     std::strerror(errno));
        std::abort();
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeToken;
      ::epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->wakefd, &ev);
      workers_.push_back(w);
    }
  }

  void Start() {
    for (Worker* w : workers_) {
      char name[16];
      std::snprintf(name, sizeof name, "worker %d", w->index);
      detail::StartServiceThread(name, [this, w] { Loop(w); });
    }
#ifndef NDEBUG
    detail::StartServiceThread("watchdog", [this] { Watchdog(); });
#endif
  }

  static size_t Cores() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
  }

  size_t WorkerCount() const { return workers_.size(); }

  // Starts a fiber; false (errno set, fn left with the caller) when it cannot have a stack. The
  // stack is taken here, not when the fiber first runs, so that the caller learns of a failure
  // while it can still undo what it started instead of leaving a fiber that never runs.
  bool Spawn(std::string_view name, std::function<void()>&& fn, Worker* pin = nullptr,
             bool caller_waits_next = false) {
    if (inject_left_.load(std::memory_order_relaxed) > 0 && Injected(name)) {
      errno = ENOMEM;
      return false;
    }
    Stack stack;
    if (!stacks_.Get(&stack)) return false;
    auto* f = new (std::nothrow) Fiber;
    if (!f) {
      stacks_.Put(stack);
      errno = ENOMEM;
      return false;
    }
    f->stack = stack;
    if (pin) {
      f->pinned = true;
      f->home.store(pin, std::memory_order_relaxed);
    }
    size_t n = std::min(name.size(), sizeof f->name - 1);
    std::memcpy(f->name, name.data(), n);
    f->name[n] = '\0';
    f->fn = std::move(fn);
    {
      std::lock_guard lock(idle_mu_);
      ++fibers_;
    }
    Worker* w = pin ? pin : ThisWorker();
    if (!w) w = NextWorker();
    Push(w, f, caller_waits_next);
    return true;
  }

  Worker* At(size_t i) { return workers_[i % workers_.size()]; }

  Worker* NextWorker() {
    return workers_[rr_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  }

  // Queues a runnable fiber on w and makes sure someone will run it.
  // caller_waits_next: the fiber queueing f waits right after (a relay's first fiber starting
  // its second), so f runs next on this worker without help from another.
  void Push(Worker* w, Fiber* f, bool caller_waits_next = false) {
    size_t queued;
    const bool pinned = f->pinned;  // read before f is queued: it may run and end at once
    TORVANE_ASSERT(!pinned || f->home.load(std::memory_order_relaxed) == w,
                   "a pinned fiber is queued on another worker");
    {
      std::lock_guard lock(w->mu);
      w->runq.push_back(f);
      if (pinned) w->pinned_qlen.fetch_add(1, std::memory_order_relaxed);
      queued = w->qlen.fetch_add(1, std::memory_order_seq_cst) + 1;
      TORVANE_ASSERT(queued == w->runq.size(), "a run queue's length is out of step");
    }
    // A worker queueing for itself runs the fiber next: from its loop (an event, a timer, a
    // fiber that parked) at once, and from a fiber that has only just started running (one that
    // starts or wakes another, as an accept loop or a relay does, and then waits itself) as soon
    // as that one waits. No help is needed then unless more wait: waking an idle worker to steal
    // the one fiber would cost a wake-up and a move to another core for each new connection. A
    // fiber that has run for a while may go on (a copy that never has to wait): then an idle
    // worker is woken to take the queued one.
    // A worker queueing for itself from its own loop (an event or a timer it is handling while
    // it counts as sleeping) looks at its queue before it sleeps again: poking its own wake-up
    // descriptor would only cost a write, a read and one more trip through epoll.
    Worker* self = ThisWorker();
    const bool runs_next =
        self == w && queued <= 1 &&
        (w->current == nullptr || caller_waits_next || NowNanos() - w->run_since < kShortRunNanos);
    if (self != w && w->sleeping.load(std::memory_order_seq_cst)) {
      Poke(w);
    } else if (!runs_next && !pinned && idle_.load(std::memory_order_seq_cst) > 0) {
      // w is busy: let an idle worker steal the new work (a pinned fiber waits for w).
      for (Worker* o : workers_) {
        if (o != w && o->sleeping.load(std::memory_order_seq_cst)) {
          Poke(o);
          break;
        }
      }
    }
  }

  void Unpark(Fiber* f) {
    int s = f->state.load(std::memory_order_acquire);
    for (;;) {
      if (s == kNotified) return;
      int next = s == kParked ? kRunning : kNotified;
      if (f->state.compare_exchange_weak(s, next, std::memory_order_acq_rel)) break;
    }
    if (s != kParked) return;  // running: its next Park returns at once
    Worker* home = f->home.load(std::memory_order_relaxed);
    Worker* w = f->pinned ? home : ThisWorker();
    if (!w) w = home ? home : NextWorker();
    Push(w, f);
  }

  // Switches from the running fiber to its worker's scheduler.
  static void SwitchOut(Fiber* f, Action a) {
    f->action = a;
    Worker* w = ThisWorker();
    TORVANE_ASSERT(w && w->current == f, "a fiber switches out of a worker that does not run it");
#ifdef TORVANE_RT_ASAN
    __sanitizer_start_switch_fiber(a == kExitAction ? nullptr : &f->asan_fake, w->stack_lo,
                                   w->stack_size);
#endif
#ifdef TORVANE_RT_TSAN
    __tsan_switch_to_fiber(w->tsan_sched, 0);
#endif
    transfer_t t = jump_fcontext(f->back, nullptr);
    // Resumed, possibly by another worker.
    f->back = t.fctx;
#ifdef TORVANE_RT_ASAN
    __sanitizer_finish_switch_fiber(f->asan_fake, nullptr, nullptr);
#endif
  }

  void Park() {
    Worker* w = ThisWorker();
    TORVANE_ASSERT(w && w->current, "Park called outside a fiber");
    Fiber* f = w->current;
    int notified = kNotified;
    if (f->state.compare_exchange_strong(notified, kRunning, std::memory_order_acq_rel)) return;
    SwitchOut(f, kParkAction);
  }

  void Yield() {
    Worker* w = ThisWorker();
    if (!w || !w->current) return;
    SwitchOut(w->current, kYieldAction);
  }

  Stats GetStats() {
    Stats s;
    s.workers = workers_.size();
    s.idle_workers = static_cast<size_t>(std::max(0, idle_.load()));
    {
      std::lock_guard lock(idle_mu_);
      s.fibers = fibers_;
    }
    s.stacks = stacks_.Mapped();
    s.stacks_warm = stacks_.Warm();
    s.stacks_in_use = stacks_.InUse();
    s.stacks_guarded = stacks_.Guarded();
    s.blocking_threads = blocking_.Threads();
    return s;
  }

  bool WaitIdle(TimePoint deadline) {
    if (ThisWorker()) {
      // A fiber counts itself: poll at a coarse pace.
      for (;;) {
        {
          std::lock_guard lock(idle_mu_);
          if (fibers_ == 0) return true;
        }
        if (deadline != kNoDeadline && Now() >= deadline) return false;
        SleepFor(milliseconds(5));
      }
    }
    std::unique_lock lock(idle_mu_);
    auto none = [&] { return fibers_ == 0; };
    if (deadline == kNoDeadline) {
      drained_.wait(lock, none);
      return true;
    }
    return drained_.wait_until(lock, deadline, none);
  }

  TimerHeap* HeapFor() {
    Worker* w = ThisWorker();
    if (!w) w = NextWorker();
    return &w->timers;
  }

  void AfterArm(TimerHeap* h, bool top) {
    if (top && ThisWorker() != h->owner && h->owner->sleeping.load(std::memory_order_seq_cst))
      Poke(h->owner);
  }

  StackPool& stacks() { return stacks_; }

  void InjectFailures(size_t n, std::string_view name) {
    std::lock_guard lock(inject_mu_);
    inject_name_ = std::string(name);
    inject_left_.store(n);
  }
  bool Injected(std::string_view name) {
    std::lock_guard lock(inject_mu_);
    if (inject_left_.load() == 0 || name != inject_name_) return false;
    inject_left_.fetch_sub(1);
    return true;
  }
  BlockingPool& blocking() { return blocking_; }
  PollTable& polls() { return polls_; }

 private:
  static void Entry(transfer_t t) {
    auto* f = static_cast<Fiber*>(t.data);
    f->back = t.fctx;
#ifdef TORVANE_RT_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    try {
      f->fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task %s: uncaught exception: %s\n", f->name, e.what());
    } catch (...) {
      std::fprintf(stderr, "task %s: uncaught exception of unknown type\n", f->name);
    }
    f->fn = nullptr;  // release captures on the fiber: their destructors may wait
    SwitchOut(f, kExitAction);
    std::abort();  // never resumed
  }

  void Run(Worker* w, Fiber* f) {
    if (!f->ctx) {
      f->ctx = make_fcontext(f->stack.top(), f->stack.size(), &Runtime::Entry);
#ifdef TORVANE_RT_TSAN
      f->tsan = __tsan_create_fiber(0);
#endif
    }
    TORVANE_ASSERT(w->current == nullptr, "a worker runs two fibers at once");
    TORVANE_ASSERT(f->state.load(std::memory_order_acquire) != kParked, "a parked fiber was run");
    TORVANE_ASSERT(!f->pinned || f->home.load(std::memory_order_relaxed) == w,
                   "a pinned fiber runs on another worker");
    f->home.store(w, std::memory_order_relaxed);
    w->current = f;
    w->run_since = NowNanos();
#ifndef NDEBUG
    uint64_t words[4];
    std::memcpy(words, f->name, sizeof words);
    for (int i = 0; i < 4; ++i) w->run_name[i].store(words[i], std::memory_order_relaxed);
    w->run_seq.fetch_add(1, std::memory_order_relaxed);
    w->run_start.store(NowNanos(), std::memory_order_release);
#endif
#ifdef TORVANE_RT_ASAN
    __sanitizer_start_switch_fiber(&w->asan_fake, f->stack.lo(), f->stack.size());
#endif
#ifdef TORVANE_RT_TSAN
    __tsan_switch_to_fiber(f->tsan, 0);
#endif
    transfer_t t = jump_fcontext(f->ctx, f);
#ifdef TORVANE_RT_ASAN
    __sanitizer_finish_switch_fiber(w->asan_fake, nullptr, nullptr);
#endif
#ifndef NDEBUG
    w->run_start.store(0, std::memory_order_release);
#endif
    w->current = nullptr;
    f->ctx = t.fctx;
    const Action a = f->action;  // read before the fiber can run again elsewhere
    StackPool::CheckStackPointer(f->stack, f->ctx, f->name);
    switch (a) {
      case kParkAction: {
        int running = kRunning;
        if (!f->state.compare_exchange_strong(running, kParked, std::memory_order_acq_rel)) {
          // Unparked while it was switching out.
          f->state.store(kRunning, std::memory_order_release);
          Push(w, f);
        }
        break;
      }
      case kYieldAction: Push(f->pinned ? f->home.load(std::memory_order_relaxed) : w, f); break;
      case kExitAction: {
        stacks_.Put(f->stack, f->trim_when_idle);
#ifdef TORVANE_RT_TSAN
        __tsan_destroy_fiber(f->tsan);
#endif
        // A waker that let the fiber go before unparking it is still in Unpark: a short
        // stretch, and rare (the fiber ran to its end meanwhile).
        while (f->holds.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        delete f;
        std::lock_guard lock(idle_mu_);
        TORVANE_ASSERT(fibers_ > 0, "more fibers ended than were started");
        if (--fibers_ == 0) drained_.notify_all();
        break;
      }
    }
  }

  Fiber* PopLocal(Worker* w) {
    if (w->qlen.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard lock(w->mu);
    if (w->runq.empty()) return nullptr;
    Fiber* f = w->runq.front();
    w->runq.pop_front();
    if (f->pinned) w->pinned_qlen.fetch_sub(1, std::memory_order_relaxed);
    w->qlen.fetch_sub(1);
    TORVANE_ASSERT(w->qlen.load() == w->runq.size(), "a run queue's length is out of step");
    return f;
  }

  // Takes half of the queue of a busier worker.
  Fiber* Steal(Worker* w) {
    size_t n = workers_.size();
    size_t start = static_cast<size_t>(w->index) + 1;
    for (size_t k = 0; k < n - 1; ++k) {
      Worker* v = workers_[(start + k) % n];
      if (Stealable(v) == 0) continue;
      std::vector<Fiber*> taken;
      {
        std::lock_guard lock(v->mu);
        size_t take = (v->runq.size() + 1) / 2;
        for (auto it = v->runq.begin(); it != v->runq.end() && taken.size() < take;) {
          if ((*it)->pinned) {
            ++it;
            continue;
          }
          taken.push_back(*it);
          it = v->runq.erase(it);
        }
        v->qlen.fetch_sub(taken.size());
      }
      if (taken.empty()) continue;
      if (taken.size() > 1) {
        std::lock_guard lock(w->mu);
        for (size_t i = 1; i < taken.size(); ++i) w->runq.push_back(taken[i]);
        w->qlen.fetch_add(taken.size() - 1);
      }
      return taken[0];
    }
    return nullptr;
  }

  // Fibers queued on v that another worker may take.
  static size_t Stealable(Worker* v) {
    size_t pinned = v->pinned_qlen.load(std::memory_order_relaxed);
    size_t queued = v->qlen.load(std::memory_order_seq_cst);
    return queued > pinned ? queued - pinned : 0;
  }

  // Work for w: its own queue, or what it could take from another's. Fibers pinned to a busy
  // worker do not count for the others, which would otherwise spin instead of sleeping until
  // that worker gets to them.
  bool AnyQueued(Worker* w) {
    for (Worker* v : workers_)
      if (v == w ? v->qlen.load(std::memory_order_seq_cst) > 0 : Stealable(v) > 0) return true;
    return false;
  }

  // Runs due timers; returns the wait until the next one in milliseconds (-1: none).
  int RunTimers(Worker* w) {
    TimerHeap& h = w->timers;
    std::unique_lock lock(h.mu);
    for (int served = 0;; ++served) {
      if (h.heap.empty()) return -1;
      TimePoint now = Now();
      TimerEntry* e = h.heap[0];
      if (e->when > now) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(e->when - now).count();
        return static_cast<int>(std::min<int64_t>((left + 999) / 1000, 1 << 30));
      }
      if (served >= 256) return 0;  // let fibers and I/O in between long bursts
      h.Remove(0);
      if (e->unpark) {
        Unpark(e->unpark);
        continue;
      }
      std::shared_ptr<TimerEntry> keep;
      if (e->period > Duration::zero()) {
        // Next tick one period after this one; ticks missed while late are skipped.
        TimePoint next = e->when + e->period;
        if (next <= now) next = now + e->period;
        e->when = next;
        h.Push(e);
        keep = e->self;
      } else {
        keep = std::move(e->self);
      }
      lock.unlock();
      try {
        keep->fn();
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "timer callback: uncaught exception: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "timer callback: uncaught exception of unknown type\n");
      }
      keep.reset();  // outside the lock: it may hold the last captures
      lock.lock();
    }
  }

  void HandleEvent(const epoll_event& ev) {
    uint32_t index = static_cast<uint32_t>(ev.data.u64);
    uint32_t gen = static_cast<uint32_t>(ev.data.u64 >> 32);
    PollDesc* pd = polls_.Find(index);
    if (!pd) return;
    std::lock_guard lock(pd->mu);
    if (pd->gen != gen || !pd->registered) return;
    const uint32_t e = ev.events;
    const bool dirs[2] = {(e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                          (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0};
    for (int d = 0; d < 2; ++d) {
      if (!dirs[d]) continue;
      pd->edges[d].store(pd->edges[d].load(std::memory_order_relaxed) + 1,
                         std::memory_order_release);
      if (!pd->head[d]) {
        pd->ready[d] = true;
        continue;
      }
      WakeLocked(pd, d);
    }
  }

 public:
  void WakeLocked(PollDesc* pd, int d) {
    while (PollWaiter* pw = pd->head[d]) {
      pd->head[d] = pw->next;
      if (pw->next) pw->next->prev = nullptr;
      pw->prev = pw->next = nullptr;
      pw->fiber = nullptr;  // marks it woken; the fiber pointer is kept by the caller below
      Unpark(pw->owner);
    }
  }

 private:
  void Poll(Worker* w, int timeout_ms) {
    epoll_event evs[128];
    int n = ::epoll_wait(w->epfd, evs, 128, timeout_ms);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kWakeToken) {
        uint64_t v;
        while (::read(w->wakefd, &v, sizeof v) < 0 && errno == EINTR) {
        }
        // Cleared after the drain: a poke that found it still set had queued its work before,
        // and the loop looks at the queues next; a poke after this writes again.
        w->poked.store(false, std::memory_order_seq_cst);
        continue;
      }
      HandleEvent(evs[i]);
    }
  }

  void Loop(Worker* w) {
    tls_worker = w;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &w->stack_lo, &w->stack_size);
      pthread_attr_destroy(&attr);
    }
#ifdef TORVANE_RT_TSAN
    w->tsan_sched = __tsan_get_current_fiber();
#endif
    for (;;) {
      RunTimers(w);
      int ran = 0;
      while (ran < kBatch) {
        Fiber* f = PopLocal(w);
        if (!f) f = Steal(w);
        if (!f) break;
        Run(w, f);
        ++ran;
      }
      if (ran == kBatch) {
        Poll(w, 0);
        continue;
      }
      // Nothing to run: sleep in epoll until an event, a poke or the next timer; after a burst,
      // wake in time to give the memory of its stacks back.
      w->sleeping.store(true, std::memory_order_seq_cst);
      idle_.fetch_add(1, std::memory_order_seq_cst);
      int timeout = RunTimers(w);
      const bool excess = stacks_.HasExcess();
      if (excess) {
        const int trim_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kPoolTrimAfter).count());
        timeout = timeout < 0 ? trim_ms : std::min(timeout, trim_ms);
      }
      if (timeout != 0 && !AnyQueued(w)) Poll(w, timeout);
      if (excess && !AnyQueued(w)) TrimAfterBurst();
      idle_.fetch_sub(1, std::memory_order_seq_cst);
      w->sleeping.store(false, std::memory_order_seq_cst);
    }
  }

  // The stacks a burst left in the pool give their pages back, and so does the heap what the
  // burst's connections freed (the allocator keeps freed memory of its arenas otherwise).
  void TrimAfterBurst() {
    if (stacks_.TrimIdle() >= kWarmStacks) ::malloc_trim(0);
  }

#ifndef NDEBUG
  // Logs a worker that has run one fiber for too long: something blocked its thread.
  void Watchdog() {
    std::vector<uint64_t> reported(workers_.size(), 0);
    for (;;) {
      std::this_thread::sleep_for(milliseconds(100));
      int64_t now = NowNanos();
      for (Worker* w : workers_) {
        int64_t start = w->run_start.load(std::memory_order_acquire);
        uint64_t seq = w->run_seq.load(std::memory_order_relaxed);
        if (start == 0 || now - start < std::chrono::nanoseconds(kStallReport).count()) continue;
        if (reported[w->index] == seq) continue;
        reported[w->index] = seq;
        uint64_t words[4];
        for (int i = 0; i < 4; ++i) words[i] = w->run_name[i].load(std::memory_order_relaxed);
        char name[33];
        std::memcpy(name, words, 32);
        name[32] = '\0';
        std::fprintf(stderr, "runtime: worker %d stalled for %lld ms running task %s\n", w->index,
                     static_cast<long long>((now - start) / 1'000'000), name);
      }
    }
  }
#endif

  std::vector<Worker*> workers_;
  std::atomic<size_t> rr_{0};
  std::atomic<int> idle_{0};
  std::mutex idle_mu_;
  std::condition_variable drained_;
  size_t fibers_ = 0;
  StackPool stacks_;
  std::mutex inject_mu_;
  std::string inject_name_;
  std::atomic<size_t> inject_left_{0};
  BlockingPool blocking_;
  PollTable polls_;
};

// Leaked on purpose: workers run until the process exits.
Runtime& RT() {
  static Runtime* rt = [] {
    auto* r = new Runtime;
    r->Start();
    return r;
  }();
  return *rt;
}

}  // namespace

Fiber* Current() {
  Worker* w = ThisWorker();
  return w ? w->current : nullptr;
}

void Park() { RT().Park(); }

void Unpark(Fiber* f) {
  if (f) RT().Unpark(f);
}

void HoldFiber(Fiber* f) { f->holds.fetch_add(1, std::memory_order_relaxed); }
void ReleaseFiber(Fiber* f) { f->holds.fetch_sub(1, std::memory_order_release); }

void Yield() {
  if (ThisWorker()) RT().Yield();
}

void WaitsNext() {
  // Restarts the current run's short-run window, which Push reads to keep woken fibers here.
  if (Worker* w = ThisWorker(); w && w->current) w->run_since = NowNanos();
}

void ParkTimer::Arm(TimePoint when) {
  e_.unpark = Current();
  if (!e_.unpark) return;
  ArmTimer(std::shared_ptr<TimerEntry>(std::shared_ptr<TimerEntry>(), &e_), when);
}

void ParkTimer::Cancel() {
  if (e_.heap) DisarmTimer(&e_);
}

void SleepUntil(TimePoint t) {
  if (!Current()) {
    std::this_thread::sleep_until(t);
    return;
  }
  ParkTimer timer;
  timer.Arm(t);
  while (Now() < t) Park();
}

void SleepFor(Duration d) { SleepUntil(Now() + d); }

void RunBlockingVoid(std::function<void()> fn) {
  Fiber* f = Current();
  if (!f) {
    fn();
    return;
  }
  BlockingPool::Job job;
  job.fn = std::move(fn);
  job.waiter = f;
  RT().blocking().Submit(&job);
  {
    std::unique_lock lock(job.mu);
    while (!job.done) {
      lock.unlock();
      Park();
      lock.lock();
    }
  }
  if (job.error) std::rethrow_exception(job.error);
}

int NewTaskLocalKey() {
  static std::atomic<int> next{0};
  int k = next.fetch_add(1);
  if (k >= 8) {
    std::fprintf(stderr, "runtime: too many task-local keys\n");
    std::abort();
  }
  return k;
}

int& TaskLocalInt(int key) {
  Fiber* f = Current();
  return f ? f->locals[key] : ThreadLocals()[key];
}

std::string_view CurrentName() {
  Fiber* f = Current();
  return f ? std::string_view(f->name) : std::string_view();
}

bool CurrentStack(const void** lo, size_t* size) {
  Fiber* f = Current();
  if (!f) return false;
  *lo = f->stack.lo();
  *size = f->stack.size();
  return true;
}

namespace {

// The pages wholly below the caller's frames, but for margin bytes, go back to the system.
[[gnu::noinline]] void TrimStackBelow(Fiber* f, uintptr_t margin) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  char here;
  const uintptr_t at = reinterpret_cast<uintptr_t>(&here);
  if (at < margin) return;
  const uintptr_t end = (at - margin) & ~(page - 1);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(f->stack.lo());
  if (end > lo) ::madvise(f->stack.lo(), end - lo, MADV_DONTNEED);
}

}  // namespace

void TrimStack() {
  // The way into the fiber's next wait touches one or two of the pages again (zeroed), the rest
  // stay free until it goes deep.
  if (Fiber* f = Current()) TrimStackBelow(f, kTrimMargin);
}

void TrimStackWhenIdle() {
  if (Fiber* f = Current()) f->trim_when_idle = true;
}

size_t WorkerCount() { return RT().WorkerCount(); }

int CurrentWorker() {
  Worker* w = ThisWorker();
  return w ? w->index : -1;
}

bool SpawnPinned(size_t worker, std::string_view name, std::function<void()> fn) {
  Runtime& rt = RT();
  return rt.Spawn(name, std::move(fn), rt.At(worker));
}
Stats GetStats() { return RT().GetStats(); }
bool WaitIdle(TimePoint deadline) { return RT().WaitIdle(deadline); }
size_t StackSize() { return kStackSize; }
bool Spawn(std::string_view name, std::function<void()>&& fn) {
  return RT().Spawn(name, std::move(fn));
}
bool SpawnBeside(std::string_view name, std::function<void()>&& fn) {
  return RT().Spawn(name, std::move(fn), nullptr, true);
}

namespace inject {
void FailNextSpawns(size_t n, std::string_view name) { RT().InjectFailures(n, name); }
size_t SetGuardedStackBudget(size_t n) { return RT().stacks().SetGuardBudget(n); }
}  // namespace inject

bool ArmTimer(const std::shared_ptr<TimerEntry>& e, TimePoint when) {
  Runtime& rt = RT();
  if (!e->heap) e->heap = rt.HeapFor();
  TimerHeap* h = e->heap;
  bool pending, top;
  {
    std::lock_guard lock(h->mu);
    pending = e->index != TimerEntry::kNotQueued;
    if (pending) h->Remove(e->index);
    e->when = when;
    if (!e->unpark && !e->self) e->self = e;
    h->Push(e.get());
    top = e->index == 0;
  }
  rt.AfterArm(h, top);
  return pending;
}

bool DisarmTimer(TimerEntry* e) {
  TimerHeap* h = e->heap;
  if (!h) return false;
  std::shared_ptr<TimerEntry> drop;
  std::lock_guard lock(h->mu);
  if (e->index == TimerEntry::kNotQueued) return false;
  h->Remove(e->index);
  drop = std::move(e->self);  // released after the lock (declared before it)
  return true;
}

void SetTimerPeriod(TimerEntry* e, Duration period) {
  if (!e->heap) {
    e->period = period;
    return;
  }
  std::lock_guard lock(e->heap->mu);
  e->period = period;
}

PollDesc* NewPollDesc() { return RT().polls().New(); }

void FreePollDesc(PollDesc* pd) {
  if (pd) RT().polls().Free(pd);
}

uint32_t EdgeCount(PollDesc* pd, int dir) {
  return pd ? pd->edges[dir].load(std::memory_order_acquire) : 0;
}

bool WaitReady(PollDesc* pd, int fd, int dir, TimePoint until, const std::function<bool()>& check,
               const uint32_t* seen) {
  Worker* w = ThisWorker();
  Fiber* f = w ? w->current : nullptr;
  if (!f) return false;
  std::unique_lock lock(pd->mu);
  if (!pd->registered || (dir == 1 && !pd->watch_out)) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (dir == 1 ? EPOLLOUT : 0u);
    ev.data.u64 = (uint64_t{pd->gen} << 32) | pd->index;
    if (pd->registered) {
      // Adding writability reports the socket's state now: a writer that found it full and
      // has had room since is woken by that edge, as it is queued before the lock goes.
      if (::epoll_ctl(pd->epfd, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
    } else {
      if (::epoll_ctl(w->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (errno != EEXIST || ::epoll_ctl(w->epfd, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
      }
      pd->epfd = w->epfd;
    }
    pd->registered = true;
    pd->watch_out = (ev.events & EPOLLOUT) != 0;
  }
  if (pd->ready[dir]) {
    pd->ready[dir] = false;
    // A mark whose edge was handled before the caller's system call is stale: that call saw
    // what the edge announced and still found nothing, and anything since raises a new edge.
    if (!seen || pd->edges[dir].load(std::memory_order_relaxed) != *seen) return true;
  }
  PollWaiter self;
  self.fiber = f;
  self.owner = f;
  self.next = pd->head[dir];
  if (self.next) self.next->prev = &self;
  pd->head[dir] = &self;
  auto unlink = [&] {
    if (!self.fiber) return;  // a waker took it off the list
    if (self.prev)
      self.prev->next = self.next;
    else
      pd->head[dir] = self.next;
    if (self.next) self.next->prev = self.prev;
    self.fiber = nullptr;
  };
  if (check && check()) {
    unlink();
    return true;
  }
  lock.unlock();
  ParkTimer timer;
  // A fiber that asked for a trim when idle gets it once this wait has lasted long enough.
  TimePoint trim_at = f->trim_when_idle ? Now() + kIdleTrimDelay : kNoDeadline;
  if (trim_at != kNoDeadline && (until == kNoDeadline || trim_at < until))
    timer.Arm(trim_at);
  else if (until != kNoDeadline)
    timer.Arm(until);
  for (;;) {
    Park();
    lock.lock();
    if (!self.fiber) break;  // woken
    if (until != kNoDeadline || trim_at != kNoDeadline) {
      const TimePoint now = Now();
      if (until != kNoDeadline && now >= until) {
        unlink();
        break;
      }
      if (trim_at != kNoDeadline && now >= trim_at) {
        // Still waiting: the frames in use end here, and the queued waiter lies above.
        lock.unlock();
        trim_at = kNoDeadline;
        f->trim_when_idle = false;
        TrimStackBelow(f, kIdleTrimMargin);
        if (until != kNoDeadline)
          timer.Arm(until);
        else
          timer.Cancel();
        continue;
      }
    }
    lock.unlock();
  }
  return true;
}

void ForgetFd(PollDesc* pd, int fd) {
  std::lock_guard lock(pd->mu);
  if (!pd->registered) return;
  ::epoll_ctl(pd->epfd, EPOLL_CTL_DEL, fd, nullptr);
  pd->registered = false;
  pd->watch_out = false;
  pd->ready[0] = pd->ready[1] = false;
}

void WakeWaiters(PollDesc* pd, int dir) {
  if (!pd) return;
  std::lock_guard lock(pd->mu);
  if (pd->head[dir]) RT().WakeLocked(pd, dir);
}

}  // namespace torvane::runtime
