#include "core/common/pool/pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TORVANE_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TORVANE_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TORVANE_POOL_POISON(p, n) ((void)(p), (void)(n))
#define TORVANE_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace torvane::pool {

const char* const kIncorrectSizeText = "allocator Put() incorrect buffer size";

namespace {

[[noreturn]] void Fault(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

uint8_t* AllocateStorage(size_t n) { return static_cast<uint8_t*>(::operator new(n)); }
void FreeStorage(uint8_t* p) { ::operator delete(p); }

// Idle buffers kept per class, across all shards: about 4 MiB of a class, at least 64 and at
// most 4096 buffers.
constexpr size_t ClassLimit(int cls) {
  const size_t by_bytes = (size_t{4} << 20) / ClassSize(cls);
  return std::clamp<size_t>(by_bytes, 64, 4096);
}

// Buffers that stayed unused in a shard for a whole interval of this length are freed.
constexpr auto kIdleInterval = std::chrono::seconds(10);
// How many operations on a shard pass between looks at the clock.
constexpr unsigned kIdleCheckEvery = 256;

unsigned ShardCount() {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::min(16u, std::bit_ceil(hw));
}

// Each thread keeps to one shard of every class, so that threads rarely meet on a lock.
unsigned ThisThreadShard() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace

class DefaultAllocatorImpl final : public Allocator {
  // One cache line or more each, so that threads on neighbouring shards do not share a line.
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<uint8_t*> free;
    size_t limit = 0;
    // The fewest idle buffers seen since the last idle check: that many were never needed.
    size_t low_water = 0;
    unsigned ops = 0;
    std::chrono::steady_clock::time_point last_check{};
  };

 public:
  DefaultAllocatorImpl() : shard_count_(ShardCount()) {
    for (int c = 0; c < kClassCount; c++) {
      classes_[c] = std::make_unique<Shard[]>(shard_count_);
      const size_t per_shard = std::max<size_t>(8, ClassLimit(c) / shard_count_);
      for (unsigned s = 0; s < shard_count_; s++) {
        classes_[c][s].limit = per_shard;
        classes_[c][s].free.reserve(per_shard);
      }
    }
  }

  ~DefaultAllocatorImpl() override { TrimAll(); }

  Buffer Get(int64_t size) override {
    if (size < 0) Fault("alloc.Get: len out of range");
    if (size == 0) return Buffer();
    const auto n = static_cast<size_t>(size);
    if (n > kMaxClassSize) {
      uint8_t* p = AllocateStorage(n);
      std::memset(p, 0, n);
      return Buffer(p, n, n);
    }
    const int cls = ClassOf(n);
    const size_t cap = ClassSize(cls);
    uint8_t* p = Take(cls);
    if (p) {
      TORVANE_POOL_UNPOISON(p, cap);
    } else {
      p = AllocateStorage(cap);
      std::memset(p, 0, cap);
    }
    return Buffer(p, n, cap);
  }

  Error Put(Buffer&& buffer) override {
    const size_t cap = buffer.capacity();
    uint8_t* p = buffer.Release();
    if (cap == 0 || cap > kMaxClassSize) {
      if (p) FreeStorage(p);
      return Error();
    }
    if (!std::has_single_bit(cap)) {
      FreeStorage(p);
      return Error::New(kIncorrectSizeText);
    }
    if (cap < kMinClassSize) {
      FreeStorage(p);
      return Error();
    }
    Give(std::countr_zero(cap) - 6, p);
    return Error();
  }

  // Frees every idle buffer.
  void TrimAll() {
    std::vector<uint8_t*> doomed;
    for (int c = 0; c < kClassCount; c++) {
      for (unsigned s = 0; s < shard_count_; s++) {
        Shard& sh = classes_[c][s];
        std::lock_guard lock(sh.mu);
        for (uint8_t* p : sh.free) {
          TORVANE_POOL_UNPOISON(p, ClassSize(c));
          doomed.push_back(p);
        }
        sh.free.clear();
        sh.low_water = 0;
      }
    }
    for (uint8_t* p : doomed) FreeStorage(p);
  }

 private:
  uint8_t* Take(int cls) {
    const unsigned home = ThisThreadShard() % shard_count_;
    {
      Shard& sh = classes_[cls][home];
      std::lock_guard lock(sh.mu);
      if (!sh.free.empty()) {
        uint8_t* p = sh.free.back();
        sh.free.pop_back();
        sh.low_water = std::min(sh.low_water, sh.free.size());
        return p;
      }
    }
    // The home shard is empty: look into the others, skipping those that are busy.
    for (unsigned k = 1; k < shard_count_; k++) {
      Shard& sh = classes_[cls][(home + k) % shard_count_];
      std::unique_lock lock(sh.mu, std::try_to_lock);
      if (!lock.owns_lock() || sh.free.empty()) continue;
      uint8_t* p = sh.free.back();
      sh.free.pop_back();
      sh.low_water = std::min(sh.low_water, sh.free.size());
      return p;
    }
    return nullptr;
  }

  void Give(int cls, uint8_t* p) {
    const size_t cap = ClassSize(cls);
    Shard& sh = classes_[cls][ThisThreadShard() % shard_count_];
    std::vector<uint8_t*> idle;
    {
      std::lock_guard lock(sh.mu);
      if (sh.free.size() < sh.limit) {
        TORVANE_POOL_POISON(p, cap);
        sh.free.push_back(p);
        p = nullptr;
      }
      if (++sh.ops % kIdleCheckEvery == 0) CollectIdle(sh, idle);
    }
    if (p) FreeStorage(p);
    for (uint8_t* q : idle) {
      TORVANE_POOL_UNPOISON(q, cap);
      FreeStorage(q);
    }
  }

  // Takes out the buffers that no Get needed during the last idle interval. The oldest idle
  // buffers sit at the bottom of the free list, so those are the ones released.
  static void CollectIdle(Shard& sh, std::vector<uint8_t*>& idle) {
    const auto now = std::chrono::steady_clock::now();
    if (sh.last_check == std::chrono::steady_clock::time_point{}) {
      sh.last_check = now;
      sh.low_water = sh.free.size();
      return;
    }
    if (now - sh.last_check < kIdleInterval) return;
    const size_t unused = std::min(sh.low_water, sh.free.size());
    idle.assign(sh.free.begin(), sh.free.begin() + static_cast<std::ptrdiff_t>(unused));
    sh.free.erase(sh.free.begin(), sh.free.begin() + static_cast<std::ptrdiff_t>(unused));
    sh.low_water = sh.free.size();
    sh.last_check = now;
  }

  const unsigned shard_count_;
  std::unique_ptr<Shard[]> classes_[kClassCount];
};

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

Buffer Buffer::Allocate(size_t size, size_t capacity) {
  capacity = std::max(size, capacity);
  if (capacity == 0) return Buffer();
  uint8_t* p = AllocateStorage(capacity);
  std::memset(p, 0, capacity);
  return Buffer(p, size, capacity);
}

Buffer Buffer::CopyOf(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Buffer();
  uint8_t* p = AllocateStorage(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return Buffer(p, bytes.size(), bytes.size());
}

void Buffer::resize(size_t n) {
  if (n > capacity_) Fault("pool.Buffer: length out of range");
  size_ = n;
}

void Buffer::Reset() {
  if (data_ || capacity_) (void)DefaultAllocator().Put(std::move(*this));
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocatorImpl>(); }

Allocator& DefaultAllocator() {
  // Never destroyed: buffers may still be given back while the process exits.
  static DefaultAllocatorImpl* const instance = new DefaultAllocatorImpl();
  return *instance;
}

Buffer Get(int64_t size) { return DefaultAllocator().Get(size); }

Error Put(Buffer&& buffer) { return DefaultAllocator().Put(std::move(buffer)); }

void Trim() { static_cast<DefaultAllocatorImpl&>(DefaultAllocator()).TrimAll(); }

}  // namespace torvane::pool
