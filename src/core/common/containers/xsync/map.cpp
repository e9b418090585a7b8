/*
 * Supplies the map's parts that do not depend on key or value type. Tables draw their hash seed
 * from MakeSeed, BucketLock::lock falls into LockSlow when its first attempt fails, and a running
 * resize admits helpers up to ResizeHelperLimit, which follows from Parallelism.
 */
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "core/common/containers/xsync/hash.h"
#include "core/common/containers/xsync/map.h"

namespace torvane::xsync {

uint64_t MakeSeed() {
  // splitmix64 over a randomly started counter: cheap, and distinct seeds for every call.
  static std::atomic<uint64_t> state{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  for (;;) {
    uint64_t z =
        state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The mixing is one-to-one, so one counter value in 2^64 yields zero and a single retry gets
    // past it.
    if (z != 0) return z;
  }
}

namespace map_detail {

uint32_t Parallelism() {
  unsigned cpus = std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 1;
  unsigned runnable = cpus;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    runnable = static_cast<unsigned>(CPU_COUNT(&set));
  return std::min(runnable, cpus);
}

int32_t ResizeHelperLimit() {
  static const int32_t limit = [] {
    // One CPU gives 0, raised to 1; 64 give 63, cut to 31, the largest count that fits the five
    // helper bits of the resize word without carrying into its sequence number.
    int64_t n = static_cast<int64_t>(Parallelism()) - 1;
    return static_cast<int32_t>(std::clamp<int64_t>(n, 1, 31));
  }();
  return limit;
}

void BucketLock::LockSlow() {
  for (int i = 0; i < 64; ++i) {
    uint32_t c = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  // 2 marks "locked, maybe waiters", so that unlock knows to wake one.
  uint32_t c = state_.exchange(2, std::memory_order_acquire);
  // Taking the lock here leaves 2 behind even with no other waiter: that costs a spare wake,
  // whereas 1 could leave a sleeper unwoken.
  while (c != 0) {
    state_.wait(2, std::memory_order_relaxed);
    c = state_.exchange(2, std::memory_order_acquire);
  }
}

void Yield() { std::this_thread::yield(); }

[[noreturn]] void BadHint(int64_t hint) {
  std::fprintf(stderr, "unexpected resize hint: %lld\n", static_cast<long long>(hint));
  std::abort();
}

}  // namespace map_detail

std::string MapStats::ToString() const {
  std::string s = "MapStats{\n";
  // Labels carry their own padding to 14 characters, so the values line up.
  auto line = [&s](const char* label, int64_t v) {
    s += label;
    s += std::to_string(v);
    s += '\n';
  };
  line("RootBuckets:  ", RootBuckets);
  line("TotalBuckets: ", TotalBuckets);
  line("EmptyBuckets: ", EmptyBuckets);
  line("Capacity:     ", Capacity);
  line("Size:         ", Size);
  line("Counter:      ", Counter);
  line("CounterLen:   ", CounterLen);
  line("MinEntries:   ", MinEntries);
  line("MaxEntries:   ", MaxEntries);
  line("TotalGrowths: ", TotalGrowths);
  line("TotalShrinks: ", TotalShrinks);
  s += "}\n";
  return s;
}

}  // namespace torvane::xsync
