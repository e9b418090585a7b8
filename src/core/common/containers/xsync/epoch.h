#pragma once
// Epoch-based reclamation for the lock-free readers of the concurrent map.
//
// A reader brackets its access to shared records with an `EpochGuard`; a writer that unlinks a
// record hands it to `Retire`, which frees it only after every guard that was active at that
// moment has ended. Each thread owns one participant record (published once, reused by later
// threads); entering a guard costs one store to that thread's own cache line, so readers never
// write shared memory. Freed records go through their deleter on whichever thread notices that it
// is safe; a deleter must not block.
#include <atomic>
#include <cstdint>

namespace torvane::xsync {

namespace epoch_detail {

struct Participant {
  // (epoch << 1) | active, written only by the owning thread.
  std::atomic<uint64_t> state{0};
  uint32_t depth = 0;  // guard nesting of the owning thread
};

extern std::atomic<uint64_t> globalEpoch;
inline thread_local Participant* self = nullptr;
Participant* Register();  // first guard of a thread

}  // namespace epoch_detail

// Holds off reclamation of everything the current thread can reach while it lives. Guards nest.
class EpochGuard {
 public:
  EpochGuard() {
    using namespace epoch_detail;
    Participant* p = self ? self : Register();
    if (p->depth++ == 0) {
      uint64_t e = globalEpoch.load(std::memory_order_acquire);
      p->state.store((e << 1) | 1, std::memory_order_seq_cst);
#ifndef __SANITIZE_THREAD__
      // Orders the announcement before every later load of shared pointers.
      std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    }
    p_ = p;
  }
  ~EpochGuard() {
    if (--p_->depth == 0) {
      uint64_t s = p_->state.load(std::memory_order_relaxed);
      p_->state.store(s & ~uint64_t{1}, std::memory_order_release);
    }
  }
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;

 private:
  epoch_detail::Participant* p_;
};

// Calls deleter(p) once no guard that may have seen p remains. Call it after p is unreachable.
void Retire(void* p, void (*deleter)(void*));

// Typed form: deletes p with `delete`.
template <typename T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Frees every retired record that is safe to free now (also those left by ended threads).
// The map calls this on its own from time to time; tests call it to observe destruction.
void ReclaimNow();

}  // namespace torvane::xsync
