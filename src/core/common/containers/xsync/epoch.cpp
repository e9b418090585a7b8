#include "core/common/containers/xsync/epoch.h"

#include <mutex>
#include <vector>

namespace torvane::xsync {

namespace epoch_detail {

// Starts at 2 so that "retired at e, free from e + 2" never wraps below zero.
std::atomic<uint64_t> globalEpoch{2};

namespace {

struct Retired {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
};

// One per thread that ever entered a guard; never freed, handed to a later thread after its
// owner ends. `next` is written once before the record is published.
struct alignas(64) Record : Participant {
  std::atomic<bool> owned{true};
  Record* next = nullptr;
  std::vector<Retired> limbo;  // owner only, in non-decreasing epoch order
  uint32_t sinceCollect = 0;
};

struct Domain {
  std::atomic<Record*> head{nullptr};
  std::mutex orphanMu;
  std::vector<Retired> orphans;  // left by threads that ended
};

// Never destroyed: threads may still retire records while the process exits.
Domain& D() {
  static Domain* d = new Domain;
  return *d;
}

constexpr uint32_t kCollectEvery = 64;

void Release(Record* r);

// Gives the thread's record back when the thread ends.
struct Owner {
  Record* rec = nullptr;
  ~Owner();
};
thread_local Owner owner;
// Set once the thread's Owner is gone; a guard used by a later thread-exit destructor then keeps
// its record for good instead of touching the destroyed Owner.
thread_local bool ownerGone = false;

// Advances the global epoch when every active participant has seen the current one.
bool TryAdvance() {
  uint64_t g = globalEpoch.load(std::memory_order_seq_cst);
  for (Record* r = D().head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    uint64_t s = r->state.load(std::memory_order_seq_cst);
    if ((s & 1) != 0 && (s >> 1) != g) return false;
  }
  return globalEpoch.compare_exchange_strong(g, g + 1, std::memory_order_seq_cst);
}

// Moves the entries of `from` that are safe at epoch g into `out`.
void TakeSafe(std::vector<Retired>& from, uint64_t g, std::vector<Retired>& out) {
  size_t n = 0;
  while (n < from.size() && from[n].epoch + 2 <= g) ++n;
  if (n == 0) return;
  out.insert(out.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
  from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
}

void Collect(Record* me) {
  TryAdvance();
  uint64_t g = globalEpoch.load(std::memory_order_acquire);
  std::vector<Retired> ready;
  if (me != nullptr) TakeSafe(me->limbo, g, ready);
  {
    Domain& d = D();
    std::lock_guard lk(d.orphanMu);
    // Orphans come from many threads, so they are not in epoch order.
    std::vector<Retired> keep;
    for (Retired& r : d.orphans) (r.epoch + 2 <= g ? ready : keep).push_back(r);
    d.orphans.swap(keep);
  }
  // Deleters run last: they may retire further records themselves.
  for (Retired& r : ready) r.deleter(r.p);
}

void Release(Record* r) {
  Collect(r);
  if (!r->limbo.empty()) {
    Domain& d = D();
    std::lock_guard lk(d.orphanMu);
    d.orphans.insert(d.orphans.end(), r->limbo.begin(), r->limbo.end());
    r->limbo.clear();
  }
  r->state.store(r->state.load(std::memory_order_relaxed) & ~uint64_t{1},
                 std::memory_order_release);
  r->depth = 0;
  self = nullptr;
  r->owned.store(false, std::memory_order_release);
}

Owner::~Owner() {
  if (rec != nullptr) Release(rec);
  ownerGone = true;
}

}  // namespace

Participant* Register() {
  Domain& d = D();
  Record* rec = nullptr;
  for (Record* r = d.head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->owned.load(std::memory_order_relaxed) &&
        r->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      rec = r;
      break;
    }
  }
  if (rec == nullptr) {
    rec = new Record;
    Record* h = d.head.load(std::memory_order_relaxed);
    do {
      rec->next = h;
    } while (!d.head.compare_exchange_weak(h, rec, std::memory_order_release,
                                           std::memory_order_relaxed));
  }
  if (!ownerGone) owner.rec = rec;
  self = rec;
  return rec;
}

}  // namespace epoch_detail

void Retire(void* p, void (*deleter)(void*)) {
  using namespace epoch_detail;
  auto* me = static_cast<Record*>(self ? self : Register());
  me->limbo.push_back({p, deleter, globalEpoch.load(std::memory_order_seq_cst)});
  if (++me->sinceCollect >= kCollectEvery) {
    me->sinceCollect = 0;
    Collect(me);
  }
}

void ReclaimNow() {
  using namespace epoch_detail;
  auto* me = static_cast<Record*>(self ? self : Register());
  // Two advances make everything retired before this call safe, unless a guard is still open.
  for (int i = 0; i < 3; ++i) Collect(me);
}

}  // namespace torvane::xsync
