#pragma once
// `xsync::Map<K, V>`: a concurrent hash map. Reads (`Load`, `RangeRelaxed`, `Size`, `Stats`)
// take no lock and never wait; writers lock the root bucket of one chain; the table doubles when
// a new key meets a full chain in a well filled table and halves when deletes empty it, and
// writers that meet a resize share its work. An empty `Map` is ready for use: the first
// operation builds a table of 32 root buckets.
//
// A bucket is one cache line: a word of tag bytes (0x80 | low 7 hash bits per used slot), five
// entry pointers, the overflow link and the chain lock. Entries are never changed once a slot
// points to them; replaced entries and replaced tables are reclaimed through epochs (epoch.h), so
// a reader never sees freed memory. Values are copied out; a value that a writer replaced or
// deleted is destroyed a little later, on whichever thread reclaims it.
//
// Callbacks (`Compute`, the functions of `LoadOrStoreFn` and `LoadOrCompute`, the predicate of
// `DeleteMatching`) run under a bucket lock: they may call `Load` but no operation that writes,
// walks with `Range`, or clears. The function given to `Range` runs without locks and may call
// anything.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/containers/xsync/epoch.h"
#include "core/common/containers/xsync/hash.h"
#include "core/common/runtime/sync.h"

namespace torvane::xsync {

// What a `Compute` callback asks for.
enum ComputeOp : int64_t { ComputeCancel = 0, ComputeUpdate = 1, ComputeDelete = 2 };

// A structural census of a map's current table.
struct MapStats {
  int64_t RootBuckets = 0;   // root buckets of the table
  int64_t TotalBuckets = 0;  // root and overflow buckets
  int64_t EmptyBuckets = 0;  // buckets without an entry
  int64_t Capacity = 0;      // slots in all buckets
  int64_t Size = 0;          // entries found in the slots
  int64_t Counter = 0;       // entries as the counter stripes tell
  int64_t CounterLen = 0;    // counter stripes
  int64_t MinEntries = 0;    // fewest entries in one chain
  int64_t MaxEntries = 0;    // most entries in one chain
  int64_t TotalGrowths = 0;  // completed grow resizes
  int64_t TotalShrinks = 0;  // completed shrink resizes
  // Thirteen lines: "MapStats{", one "Label:  value" line per field, "}".
  std::string ToString() const;
};

// Construction settings; a default-constructed map uses the defaults.
struct MapConfig {
  int64_t minTableLen = 0;  // root buckets never fewer than this (rounded up to 2^n, at least 32)
  bool growOnly = false;    // never shrink
};

namespace map_detail {

// Small futex lock (4 bytes), so that a bucket with its lock fits in one cache line.
class BucketLock {
 public:
  void lock() {
    uint32_t c = 0;
    if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
      LockSlow();
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  void LockSlow();
  std::atomic<uint32_t> state_{0};
};

uint32_t Parallelism();
// Most tasks that join a running resize besides its starter: parallelism - 1, within [1, 31].
int32_t ResizeHelperLimit();
void Yield();
[[noreturn]] void BadHint(int64_t hint);

inline constexpr int kSlots = 5;
inline constexpr uint64_t kResizing = 1u << 5;  // odd sequence number: a resize runs
inline constexpr uint64_t kHelperMask = kResizing - 1;
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kSlotHighBits = 0x8080808080ULL;  // bit 7 of bytes 0..4

}  // namespace map_detail

template <typename K, typename V, typename Hash = Hasher<K>, typename Eq = std::equal_to<K>>
class Map {
 public:
  Map() = default;
  explicit Map(MapConfig cfg) : growOnly_(cfg.growOnly) {
    int64_t n = 32;
    while (n < cfg.minTableLen) n <<= 1;
    minTableLen_ = n;
  }
  ~Map() {
    if (Table* t = table_.load(std::memory_order_acquire)) DeleteTable(t, true);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value for key and true, or V{} and false.
  std::pair<V, bool> Load(const K& key) const {
    EpochGuard g;
    Table* t = CurrentTable();
    uint64_t h = Hash{}(t->seed, key);
    if (Entry* e = Probe(t->Root(h), Tag(h), key)) return {e->value, true};
    return {V{}, false};
  }

  void Store(const K& key, V value) {
    EpochGuard g;
    auto fresh = std::make_unique<Entry>(Entry{key, std::move(value)});
    for (;;) {
      Table* t = CurrentTable();
      uint64_t h = Hash{}(t->seed, key);
      uint8_t tag = Tag(h);
      size_t i = t->Index(h);
      Bucket* root = &t->buckets[i];
      if (!LockRoot(root, t)) continue;
      Slot s = Walk(root, tag, key);
      if (s.found != nullptr) {
        s.foundBucket->entries[s.foundSlot].store(fresh.release(), std::memory_order_release);
        root->mu.unlock();
        RetireObject(s.found);
        return;
      }
      if (s.freeBucket != nullptr) {
        Publish(s.freeBucket, s.freeSlot, tag, fresh.release());
        root->mu.unlock();
        t->Add(i, 1);
        return;
      }
      if (GrowDue(t)) {
        root->mu.unlock();
        Resize(t, kGrow);
        continue;
      }
      AppendBucket(s.last, tag, fresh.release());
      root->mu.unlock();
      t->Add(i, 1);
      return;
    }
  }

  // The present value and true, or stores value and gives (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return DoCompute(
        key,
        [&value](const V& old, bool loaded) {
          return loaded ? std::pair<V, ComputeOp>{old, ComputeCancel}
                        : std::pair<V, ComputeOp>{std::move(value), ComputeUpdate};
        },
        kReturnIfPresent, false);
  }

  // As LoadOrStore; valueFn runs only when the key is absent, at most once, under the lock.
  template <typename F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& valueFn) {
    return DoCompute(
        key,
        [&valueFn](const V& old, bool loaded) {
          return loaded ? std::pair<V, ComputeOp>{old, ComputeCancel}
                        : std::pair<V, ComputeOp>{valueFn(), ComputeUpdate};
        },
        kReturnIfPresent, false);
  }

  // As LoadOrStoreFn; valueFn returns (value, cancel) and may decline to store.
  template <typename F>
  std::pair<V, bool> LoadOrCompute(const K& key, F&& valueFn) {
    return DoCompute(
        key,
        [&valueFn](const V& old, bool loaded) -> std::pair<V, ComputeOp> {
          if (loaded) return {old, ComputeCancel};
          auto [v, cancel] = valueFn();
          return {std::move(v), cancel ? ComputeCancel : ComputeUpdate};
        },
        kReturnIfPresent, false);
  }

  // Stores value; gives the previous value and whether there was one.
  std::pair<V, bool> LoadAndStore(const K& key, V value) {
    return DoCompute(
        key,
        [&value](const V&, bool) {
          return std::pair<V, ComputeOp>{std::move(value), ComputeUpdate};
        },
        kNoPreCheck, false);
  }

  // Removes the key; gives its value and whether it was there.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return DoCompute(
        key,
        [](const V&, bool) {
          return std::pair<V, ComputeOp>{V{}, ComputeDelete};
        },
        kOnlyIfPresent, false);
  }

  void Delete(const K& key) { (void)LoadAndDelete(key); }

  // cb(old value, loaded) -> (new value, op), under the bucket lock. Gives (new value, true)
  // after an update, (value, true) when left alone, (deleted value, false) after a delete, and
  // (V{}, false) when the key was and stays absent.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& cb) {
    return DoCompute(key, cb, kNoPreCheck, true);
  }

  // f(key, value) -> (delete, stop) for every entry, under its bucket lock; gives the count of
  // deleted entries. A resize meeting the walk restarts it, so f may see kept entries twice.
  template <typename F>
  int64_t DeleteMatching(F&& f) {
    EpochGuard g;
    int64_t count = 0;
    bool emptied = false;
  restart:
    Table* t = CurrentTable();
    for (size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      if (!LockRoot(root, t)) goto restart;
      int64_t n = 0;
      bool stop = false;
      for (Bucket* b = root; b != nullptr && !stop; b = b->next.load(std::memory_order_relaxed)) {
        for (int s = 0; s < map_detail::kSlots && !stop; ++s) {
          Entry* e = b->entries[s].load(std::memory_order_relaxed);
          if (e == nullptr) continue;
          auto [del, st] = f(static_cast<const K&>(e->key), static_cast<const V&>(e->value));
          stop = st;
          if (!del) continue;
          if (ClearSlot(b, s) == 0) emptied = true;
          RetireObject(e);
          ++n;
        }
      }
      root->mu.unlock();
      if (n > 0) {
        t->Add(i, -n);
        count += n;
      }
      if (stop) break;
    }
    if (emptied) Resize(t, kShrink);
    return count;
  }

  // Removes every entry: a fresh empty table of the minimum size with a new seed. A clear that
  // meets a running resize waits for it and then clears.
  void Clear() {
    EpochGuard g;
    while (!Resize(CurrentTable(), kClear)) {
    }
  }

  // f(key, value) -> bool for every entry until f returns false. Each root bucket's entries are
  // copied under its lock and f runs without locks, so f may use the map freely.
  template <typename F>
  void Range(F&& f) const {
    EpochGuard g;
    Table* t = CurrentTable();
    std::vector<Entry*> buf;
    buf.reserve(16 * map_detail::kSlots);
    for (size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      root->mu.lock();
      for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_acquire))
        for (int s = 0; s < map_detail::kSlots; ++s)
          if (Entry* e = b->entries[s].load(std::memory_order_acquire)) buf.push_back(e);
      root->mu.unlock();
      for (Entry* e : buf)
        if (!f(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
      buf.clear();
    }
  }

  // As Range, without any lock: may miss entries changed meanwhile or see a key twice.
  template <typename F>
  void RangeRelaxed(F&& f) const {
    EpochGuard g;
    Table* t = CurrentTable();
    for (size_t i = 0; i < t->len; ++i) {
      for (Bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        uint64_t tags = b->tags.load(std::memory_order_acquire);
        for (int s = 0; s < map_detail::kSlots; ++s) {
          if (((tags >> (8 * s)) & 0x80) == 0) continue;
          Entry* e = b->entries[s].load(std::memory_order_acquire);
          if (e == nullptr) continue;
          if (!f(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
        }
      }
    }
  }

  // A sequence over the entries: calling it with a consumer runs Range (or RangeRelaxed).
  auto All() const {
    return [this](auto&& f) { this->Range(f); };
  }
  auto AllRelaxed() const {
    return [this](auto&& f) { this->RangeRelaxed(f); };
  }

  // The number of entries; off by the writes in flight.
  int64_t Size() const {
    EpochGuard g;
    return CurrentTable()->Sum();
  }

  MapStats Stats() const {
    EpochGuard g;
    Table* t = CurrentTable();
    MapStats st;
    st.TotalGrowths = totalGrowths_.load();
    st.TotalShrinks = totalShrinks_.load();
    st.MinEntries = 2147483647;
    st.RootBuckets = static_cast<int64_t>(t->len);
    st.Counter = t->Sum();
    st.CounterLen = static_cast<int64_t>(t->stripeCount);
    for (size_t i = 0; i < t->len; ++i) {
      int64_t chain = 0;
      for (Bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        ++st.TotalBuckets;
        st.Capacity += map_detail::kSlots;
        bool empty = true;
        for (int s = 0; s < map_detail::kSlots; ++s) {
          if (b->entries[s].load(std::memory_order_acquire) != nullptr) {
            ++st.Size;
            ++chain;
            empty = false;
          }
        }
        if (empty) ++st.EmptyBuckets;
      }
      st.MinEntries = std::min(st.MinEntries, chain);
      st.MaxEntries = std::max(st.MaxEntries, chain);
    }
    return st;
  }

 private:
  friend struct MapTestPeer;

  struct Entry {
    K key;
    V value;
  };

  struct alignas(64) Bucket {
    std::atomic<uint64_t> tags{0};
    std::atomic<Entry*> entries[map_detail::kSlots] = {};
    std::atomic<Bucket*> next{nullptr};
    map_detail::BucketLock mu;  // used in root buckets only; guards the whole chain
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };

  struct Table {
    Table(size_t n, uint64_t s)
        : len(n),
          buckets(new Bucket[n]),
          stripeCount(std::clamp<size_t>(n >> 10, 8, 32)),
          stripes(new Stripe[stripeCount]),
          seed(s) {}
    size_t len;
    std::unique_ptr<Bucket[]> buckets;
    size_t stripeCount;
    std::unique_ptr<Stripe[]> stripes;
    uint64_t seed;

    size_t Index(uint64_t h) const { return static_cast<size_t>(h >> 7) & (len - 1); }
    Bucket* Root(uint64_t h) const { return &buckets[Index(h)]; }
    void Add(size_t i, int64_t d) { stripes[i & (stripeCount - 1)].c.fetch_add(d); }
    int64_t Sum() const {
      int64_t n = 0;
      for (size_t i = 0; i < stripeCount; ++i) n += stripes[i].c.load();
      return n;
    }
  };

  enum Hint : int64_t { kGrow = 0, kShrink = 1, kClear = 2 };
  enum PreCheck { kNoPreCheck = 0, kReturnIfPresent = 1, kOnlyIfPresent = 2 };

  // Where a locked walk of a chain found the key, the first free slot and the last bucket.
  struct Slot {
    Entry* found = nullptr;
    Bucket* foundBucket = nullptr;
    int foundSlot = 0;
    Bucket* freeBucket = nullptr;
    int freeSlot = 0;
    Bucket* last = nullptr;
  };

  static uint8_t Tag(uint64_t h) { return static_cast<uint8_t>(0x80 | (h & 0x7f)); }

  static Entry* Probe(Bucket* root, uint8_t tag, const K& key) {
    const uint64_t p = map_detail::kOnes * tag;
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
      uint64_t x = b->tags.load(std::memory_order_acquire) ^ p;
      // Bytes of x that are zero carry the tag; the test can name extra slots, the key
      // comparison dismisses them.
      uint64_t m = (x - map_detail::kOnes) & ~x & map_detail::kSlotHighBits;
      for (; m != 0; m &= m - 1) {
        Entry* e = b->entries[__builtin_ctzll(m) >> 3].load(std::memory_order_acquire);
        if (e != nullptr && Eq{}(e->key, key)) return e;
      }
    }
    return nullptr;
  }

  // Under the root lock: the key's slot, the first free slot, the chain's last bucket.
  static Slot Walk(Bucket* root, uint8_t tag, const K& key) {
    Slot r;
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      uint64_t tags = b->tags.load(std::memory_order_relaxed);
      for (int s = 0; s < map_detail::kSlots; ++s) {
        uint8_t byte = static_cast<uint8_t>(tags >> (8 * s));
        if (byte == 0) {
          if (r.freeBucket == nullptr) {
            r.freeBucket = b;
            r.freeSlot = s;
          }
        } else if (byte == tag && r.found == nullptr) {
          Entry* e = b->entries[s].load(std::memory_order_relaxed);
          if (e != nullptr && Eq{}(e->key, key)) {
            r.found = e;
            r.foundBucket = b;
            r.foundSlot = s;
          }
        }
      }
      r.last = b;
    }
    return r;
  }

  // Tag byte first, then the pointer: a reader meeting the tag alone treats the slot as free.
  static void Publish(Bucket* b, int s, uint8_t tag, Entry* e) {
    uint64_t tags = b->tags.load(std::memory_order_relaxed);
    b->tags.exchange(tags | (uint64_t{tag} << (8 * s)));
    b->entries[s].store(e, std::memory_order_release);
  }

  // Clears a slot (tag byte before pointer); returns the bucket's remaining tag word.
  static uint64_t ClearSlot(Bucket* b, int s) {
    uint64_t tags = b->tags.load(std::memory_order_relaxed) & ~(uint64_t{0xff} << (8 * s));
    b->tags.exchange(tags);
    b->entries[s].store(nullptr, std::memory_order_release);
    return tags;
  }

  // A filled overflow bucket is linked only after it is complete.
  static void AppendBucket(Bucket* last, uint8_t tag, Entry* e) {
    auto* nb = new Bucket;
    nb->tags.store(tag, std::memory_order_relaxed);
    nb->entries[0].store(e, std::memory_order_relaxed);
    last->next.store(nb, std::memory_order_release);
  }

  static bool GrowDue(Table* t) {
    return t->Sum() > static_cast<int64_t>(static_cast<double>(t->len) * 5.0 * 0.75);
  }

  Table* CurrentTable() const {
    Table* t = table_.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    std::call_once(initOnce_, [this] {
      if (minTableLen_ == 0) minTableLen_ = 32;
      table_.store(new Table(static_cast<size_t>(minTableLen_), MakeSeed()));
    });
    return table_.load(std::memory_order_acquire);
  }

  // Locks the root bucket of t when no resize runs and t is still current; otherwise helps or
  // waits for the resize and returns false so that the caller starts again.
  bool LockRoot(Bucket* root, Table* t) {
    root->mu.lock();
    uint64_t c = resizeCtl_.load();
    if ((c & map_detail::kResizing) != 0) {
      root->mu.unlock();
      HelpResize(c >> 5);
      return false;
    }
    if (table_.load() != t) {
      root->mu.unlock();
      return false;
    }
    return true;
  }

  template <typename F>
  std::pair<V, bool> DoCompute(const K& key, F&& cb, PreCheck pre, bool computeResult) {
    EpochGuard g;
    for (;;) {
      Table* t = CurrentTable();
      uint64_t h = Hash{}(t->seed, key);
      uint8_t tag = Tag(h);
      size_t i = t->Index(h);
      Bucket* root = &t->buckets[i];
      if (pre != kNoPreCheck) {
        Entry* e = Probe(root, tag, key);
        if (pre == kReturnIfPresent && e != nullptr) return {e->value, true};
        if (pre == kOnlyIfPresent && e == nullptr) return {V{}, false};
      }
      if (!LockRoot(root, t)) continue;
      Slot s = Walk(root, tag, key);
      if (Entry* e = s.found) {
        auto [v, op] = cb(static_cast<const V&>(e->value), true);
        if (op == ComputeUpdate) {
          auto* ne = new Entry{key, std::move(v)};
          s.foundBucket->entries[s.foundSlot].store(ne, std::memory_order_release);
          root->mu.unlock();
          RetireObject(e);  // still readable: this call holds a guard
          return computeResult ? std::pair<V, bool>{ne->value, true}
                               : std::pair<V, bool>{e->value, true};
        }
        if (op == ComputeDelete) {
          uint64_t left = ClearSlot(s.foundBucket, s.foundSlot);
          root->mu.unlock();
          t->Add(i, -1);
          RetireObject(e);
          if (left == 0) Resize(t, kShrink);
          return {e->value, !computeResult};
        }
        root->mu.unlock();
        return {e->value, true};
      }
      if (s.freeBucket == nullptr && GrowDue(t)) {
        root->mu.unlock();
        Resize(t, kGrow);
        continue;
      }
      auto [v, op] = cb(V{}, false);
      if (op != ComputeUpdate) {
        root->mu.unlock();
        return {V{}, false};
      }
      auto* ne = new Entry{key, std::move(v)};
      if (s.freeBucket != nullptr)
        Publish(s.freeBucket, s.freeSlot, tag, ne);
      else
        AppendBucket(s.last, tag, ne);
      root->mu.unlock();
      t->Add(i, 1);
      return {ne->value, computeResult};
    }
  }

  // Runs a resize of t when this task wins the resizer role; returns whether it did. Otherwise
  // it helps or waits for the running one (a grow is then retried by its caller, a shrink
  // dropped, a clear retried by Clear).
  bool Resize(Table* t, Hint hint) {
    using namespace map_detail;
    if (hint == kShrink &&
        (growOnly_ || static_cast<int64_t>(t->len) == minTableLen_ || !ShrinkDue(t)))
      return false;
    uint64_t c = resizeCtl_.load();
    uint64_t s = c >> 5;
    bool mine = false;
    if ((c & kResizing) == 0) {
      uint64_t expected = s << 5;
      mine = resizeCtl_.compare_exchange_strong(expected, (s + 1) << 5);
    }
    if (!mine) {
      HelpResize(s);
      return false;
    }
    Table* cur = table_.load();
    size_t n = cur->len;
    size_t newLen = n;
    uint64_t seed = cur->seed;
    switch (hint) {
      case kGrow:
        // Not compared with t: a table replaced meanwhile is doubled all the same.
        totalGrowths_.fetch_add(1);
        newLen = n * 2;
        break;
      case kShrink:
        if (!(minTableLen_ < static_cast<int64_t>(n) && ShrinkDue(cur))) {
          std::lock_guard lk(resizeMu_);
          resizeCtl_.store((s + 2) << 5);
          resizeCond_.notify_all();
          return false;
        }
        totalShrinks_.fetch_add(1);
        newLen = n / 2;
        break;
      case kClear:
        newLen = static_cast<size_t>(minTableLen_);
        seed = MakeSeed();
        break;
      default: BadHint(hint);
    }
    auto* nt = new Table(newLen, seed);
    if (hint != kClear) {
      resizeIdx_.store(0);
      nextTable_.store(nt);
      Transfer(cur, nt);
    }
    while ((resizeCtl_.load() & kHelperMask) != 0) Yield();
    table_.store(nt);
    nextTable_.store(nullptr);
    {
      std::lock_guard lk(resizeMu_);
      for (;;) {
        uint64_t expected = (s + 1) << 5;
        if (resizeCtl_.compare_exchange_strong(expected, (s + 2) << 5)) break;
        Yield();  // a late helper still holds a share
      }
      resizeCond_.notify_all();
    }
    // Readers may still walk the old table; its entries live on in the new one unless cleared.
    if (hint == kClear)
      Retire(cur, [](void* p) { DeleteTable(static_cast<Table*>(p), true); });
    else
      Retire(cur, [](void* p) { DeleteTable(static_cast<Table*>(p), false); });
    return true;
  }

  static bool ShrinkDue(Table* t) { return t->Sum() <= static_cast<int64_t>((t->len * 5) >> 7); }

  // Joins the resize of sequence s: takes chunks of its transfer when the helper limit allows,
  // then waits for its end.
  void HelpResize(uint64_t s) {
    using namespace map_detail;
    for (;;) {
      uint64_t c = resizeCtl_.load();
      if ((c >> 5) != s) return;
      Table* cur = table_.load();
      Table* nx = nextTable_.load();
      // Both pointers must belong to sequence s, not to a resize that ended meanwhile.
      if ((resizeCtl_.load() >> 5) != s) return;
      if (nx == nullptr || nx == cur) {
        Yield();
        continue;
      }
      for (;;) {
        c = resizeCtl_.load();
        if ((c >> 5) != s || static_cast<int32_t>(c & kHelperMask) >= ResizeHelperLimit()) break;
        if (resizeCtl_.compare_exchange_weak(c, c + 1)) {
          Transfer(cur, nx);
          resizeCtl_.fetch_sub(1);
          break;
        }
      }
      WaitForResize();
      return;
    }
  }

  void WaitForResize() {
    std::unique_lock lk(resizeMu_);
    resizeCond_.wait(lk, [this] { return (resizeCtl_.load() & map_detail::kResizing) == 0; });
  }

  void Transfer(Table* src, Table* dst) {
    const int64_t srcLen = static_cast<int64_t>(src->len);
    const int64_t copyLen = std::min(srcLen, static_cast<int64_t>(dst->len));
    const int64_t chunk = std::max<int64_t>(64, (srcLen >> 3) / map_detail::ResizeHelperLimit());
    for (;;) {
      int64_t old = resizeIdx_.fetch_add(chunk);
      int64_t start = std::max<int64_t>(old, 0);
      if (start >= copyLen) return;
      int64_t end = std::min(old + chunk, copyLen);
      int64_t moved = 0;
      // Growing, old bucket j lands in new j and j + srcLen; shrinking, old j and j + copyLen
      // both land in new j: each new bucket has one writer.
      for (int64_t j = start; j < end; ++j)
        for (int64_t k = j; k < srcLen; k += copyLen)
          moved += TransferBucket(&src->buckets[k], dst);
      dst->stripes[static_cast<size_t>(start) & (dst->stripeCount - 1)].c.fetch_add(moved);
    }
  }

  // Links the entries of one old chain into dst; the old chain stays intact for its readers.
  static int64_t TransferBucket(Bucket* root, Table* dst) {
    int64_t moved = 0;
    root->mu.lock();
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      for (int s = 0; s < map_detail::kSlots; ++s) {
        Entry* e = b->entries[s].load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        uint64_t h = Hash{}(dst->seed, e->key);
        AppendUnsafe(Tag(h), e, dst->Root(h));
        ++moved;
      }
    }
    root->mu.unlock();
    return moved;
  }

  // Only the owner of the index writes these buckets, and readers reach them only once `table`
  // points at the new table, so relaxed writes suffice.
  static void AppendUnsafe(uint8_t tag, Entry* e, Bucket* root) {
    Bucket* b = root;
    for (;;) {
      uint64_t tags = b->tags.load(std::memory_order_relaxed);
      for (int s = 0; s < map_detail::kSlots; ++s) {
        if (((tags >> (8 * s)) & 0xff) == 0) {
          b->tags.store(tags | (uint64_t{tag} << (8 * s)), std::memory_order_relaxed);
          b->entries[s].store(e, std::memory_order_relaxed);
          return;
        }
      }
      Bucket* next = b->next.load(std::memory_order_relaxed);
      if (next == nullptr) break;
      b = next;
    }
    auto* nb = new Bucket;
    nb->tags.store(tag, std::memory_order_relaxed);
    nb->entries[0].store(e, std::memory_order_relaxed);
    b->next.store(nb, std::memory_order_relaxed);
  }

  // Frees a table's overflow buckets and roots, and its entries when they are not shared.
  static void DeleteTable(Table* t, bool withEntries) {
    for (size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      for (Bucket* b = root; b != nullptr;) {
        if (withEntries)
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (b != root) delete b;
        b = next;
      }
    }
    delete t;
  }

  mutable std::once_flag initOnce_;
  std::atomic<int64_t> totalGrowths_{0};
  std::atomic<int64_t> totalShrinks_{0};
  mutable std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> nextTable_{nullptr};
  std::atomic<uint64_t> resizeCtl_{0};
  std::mutex resizeMu_;
  CondVar resizeCond_;
  std::atomic<int64_t> resizeIdx_{0};
  mutable int64_t minTableLen_ = 0;
  bool growOnly_ = false;
};

}  // namespace torvane::xsync
