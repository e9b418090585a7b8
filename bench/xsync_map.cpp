// The concurrent map against std::unordered_map behind a std::shared_mutex: lookups, stores of
// existing keys, and a 90/10 mix, at 1, 4 and 8 threads. Both tables start with kKeys entries.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/containers/xsync/map.h"

namespace {

// Must stay a power of two, here 65536, because Keys::Next masks with kKeys - 1.
constexpr uint64_t kKeys = 1 << 16;

// One lock covers the whole table: lookups share it, while a store shuts out every other thread.
struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<uint64_t, uint64_t> m;
  bool Load(uint64_t k) {
    std::shared_lock lk(mu);
    return m.find(k) != m.end();
  }
  void Store(uint64_t k, uint64_t v) {
    std::unique_lock lk(mu);
    m[k] = v;
  }
};

struct LockedStringMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, uint64_t> m;
  bool Load(const std::string& k) {
    std::shared_lock lk(mu);
    return m.find(k) != m.end();
  }
};

// The static initializer runs once even if several threads arrive together; the others wait, so
// nobody sees a half-filled table.
torvane::xsync::Map<uint64_t, uint64_t>& Xsync() {
  static auto* m = [] {
    auto* x = new torvane::xsync::Map<uint64_t, uint64_t>;
    for (uint64_t k = 0; k < kKeys; ++k) x->Store(k, k);
    return x;
  }();
  return *m;
}

LockedMap& Locked() {
  static auto* m = [] {
    auto* x = new LockedMap;
    // Fills the map without the lock, since no other thread can reach it until the initializer
    // returns.
    for (uint64_t k = 0; k < kKeys; ++k) x->m[k] = k;
    return x;
  }();
  return *m;
}

// Built ahead so that formatting is not timed. The keys are distinct: "conn-0", "conn-7919",
// "conn-15838" and so on.
const std::vector<std::string>& StringKeys() {
  static auto* keys = [] {
    auto* v = new std::vector<std::string>;
    for (uint64_t k = 0; k < kKeys; ++k) v->push_back("conn-" + std::to_string(k * 7919));
    return v;
  }();
  return *keys;
}

torvane::xsync::Map<std::string, uint64_t>& XsyncStrings() {
  static auto* m = [] {
    auto* x = new torvane::xsync::Map<std::string, uint64_t>;
    for (uint64_t k = 0; k < kKeys; ++k) x->Store(StringKeys()[k], k);
    return x;
  }();
  return *m;
}

LockedStringMap& LockedStrings() {
  static auto* m = [] {
    auto* x = new LockedStringMap;
    for (uint64_t k = 0; k < kKeys; ++k) x->m[StringKeys()[k]] = k;
    return x;
  }();
  return *m;
}

// A cheap per-thread key sequence over the whole key range.
struct Keys {
  // Adding 1 keeps thread 0 from seeding with zero, a state the xorshift below could never leave.
  // Each thread gets a different seed.
  explicit Keys(int thread) : x(0x9e3779b97f4a7c15ULL * (thread + 1)) {}
  uint64_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Keeps the low 16 bits, so the result is 0 to 65535 and is always a stored key or a valid
    // index into StringKeys.
    return x & (kKeys - 1);
  }
  uint64_t x;
};

void BM_XsyncLoad(benchmark::State& state) {
  auto& m = Xsync();
  Keys keys(state.thread_index());
  // DoNotOptimize keeps the compiler from dropping a lookup whose result is unused.
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(keys.Next()));
}

void BM_LockedLoad(benchmark::State& state) {
  auto& m = Locked();
  Keys keys(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(keys.Next()));
}

void BM_XsyncLoadString(benchmark::State& state) {
  auto& m = XsyncStrings();
  const auto& ks = StringKeys();
  Keys keys(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(ks[keys.Next()]));
}

void BM_LockedLoadString(benchmark::State& state) {
  auto& m = LockedStrings();
  const auto& ks = StringKeys();
  Keys keys(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(m.Load(ks[keys.Next()]));
}

// Every key already exists and gets its old value again, so the table neither grows nor changes
// for the other benchmarks that share it.
void BM_XsyncStore(benchmark::State& state) {
  auto& m = Xsync();
  Keys keys(state.thread_index());
  for (auto _ : state) {
    uint64_t k = keys.Next();
    m.Store(k, k);
  }
}

void BM_LockedStore(benchmark::State& state) {
  auto& m = Locked();
  Keys keys(state.thread_index());
  for (auto _ : state) {
    uint64_t k = keys.Next();
    m.Store(k, k);
  }
}

void BM_XsyncMixed(benchmark::State& state) {
  auto& m = Xsync();
  Keys keys(state.thread_index());
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t k = keys.Next();
    // Each thread counts for itself: nine loads, then a store when i reaches 10, 20 and so on.
    if (++i % 10 == 0)
      m.Store(k, k);
    else
      benchmark::DoNotOptimize(m.Load(k));
  }
}

void BM_LockedMixed(benchmark::State& state) {
  auto& m = Locked();
  Keys keys(state.thread_index());
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t k = keys.Next();
    if (++i % 10 == 0)
      m.Store(k, k);
    else
      benchmark::DoNotOptimize(m.Load(k));
  }
}

// Wall time includes the time threads spend blocked on a lock, which CPU time would leave out.
#define THREADS(b) BENCHMARK(b)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()
THREADS(BM_XsyncLoad);
THREADS(BM_LockedLoad);
THREADS(BM_XsyncLoadString);
THREADS(BM_LockedLoadString);
THREADS(BM_XsyncStore);
THREADS(BM_LockedStore);
THREADS(BM_XsyncMixed);
THREADS(BM_LockedMixed);

}  // namespace

BENCHMARK_MAIN();
