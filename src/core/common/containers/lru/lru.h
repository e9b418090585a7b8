#pragma once
// `lru::LruCache<K, V>`: a key-value cache with a recency list under one mutex. Options bound
// the number of entries (the least recently used one is evicted), give entries a maximum age in
// seconds (expired entries leave lazily, inside lookups and after inserts; no background task),
// hand expired entries back instead of removing them (stale mode), and renew an entry's age on
// every hit. Entries may also carry an explicit expiry time.
//
// Expiry follows the wall clock in whole Unix seconds. Callbacks (the `Compute` function, the
// `GetOrStore` constructor) run under the mutex and must not call back into the same cache.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace torvane::lru {

// The size a cache gets when asked for a size of zero or less.
inline constexpr int64_t kDefaultSize = 4096;

using WallTime = std::chrono::system_clock::time_point;

struct Settings {
  int64_t maxAge = 0;   // seconds; 0 or less: entries never expire
  int64_t maxSize = 0;  // 0: no bound
  bool updateAgeOnGet = false;
  bool staleReturn = false;
};

using Option = std::function<void(Settings&)>;

inline Option WithAge(int64_t seconds) {
  return [seconds](Settings& s) { s.maxAge = seconds; };
}
// Bounds the cache to n entries; n of zero or less gives kDefaultSize, never an unbounded cache.
inline Option WithSize(int64_t n) {
  return [n](Settings& s) { s.maxSize = n > 0 ? n : kDefaultSize; };
}
inline Option WithStale(bool stale) {
  return [stale](Settings& s) { s.staleReturn = stale; };
}
inline Option WithUpdateAgeOnGet() {
  return [](Settings& s) { s.updateAgeOnGet = true; };
}

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class LruCache {
 public:
  // Without options the cache is unbounded and entries never expire.
  explicit LruCache(std::initializer_list<Option> options = {}) {
    for (const Option& o : options) o(s_);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    return {V{}, false};
  }

  // As Get, with the entry's expiry (the Unix epoch for an entry stored without an age).
  std::tuple<V, WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key))
      return {e->value, WallTime{std::chrono::seconds(e->expires)}, true};
    return {V{}, WallTime{}, false};
  }

  // As Get, without copying the value out: whether a live entry is held (it becomes the most
  // recent).
  bool Touch(const K& key) {
    std::lock_guard lk(mu_);
    return GetLocked(key) != nullptr;
  }

  // Whether the key is held, expired or not; recency is not touched.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return index_.count(key) != 0;
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value), DefaultExpiry());
  }

  void SetWithExpire(const K& key, V value, WallTime expires) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value),
              std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  // The held value and true, or make() stored as Set does and false.
  template <typename F>
  std::pair<V, bool> GetOrStore(const K& key, F&& make) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    V v = make();
    SetLocked(key, v, DefaultExpiry());
    return {std::move(v), false};
  }

  // fn(old value, loaded) -> (new value, delete). Gives (V{}, false) after a delete, else
  // (new value, true) after storing it as Set does.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    auto [v, del] = e != nullptr ? fn(static_cast<const V&>(e->value), true) : fn(V{}, false);
    if (del) {
      if (e != nullptr) Remove(index_.find(key));
      return {V{}, false};
    }
    SetLocked(key, v, DefaultExpiry());
    return {std::move(v), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) Remove(it);
  }

  // Empties the cache; the options stay.
  void Clear() {
    std::lock_guard lk(mu_);
    index_.clear();
    list_.clear();
  }

  // Replaces the target's contents by copies of this cache's entries, in recency order, with
  // their expiries; no bound or expiry applies to the copy.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::scoped_lock lk(mu_, target.mu_);
    target.index_.clear();
    target.list_.clear();
    for (const Entry& e : list_) {
      target.list_.push_back(e);
      target.index_.emplace(e.key, std::prev(target.list_.end()));
    }
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;  // Unix seconds; 0 without an age
  };
  using List = std::list<Entry>;  // front: least recently used

  int64_t DefaultExpiry() const { return s_.maxAge > 0 ? UnixNow() + s_.maxAge : 0; }
  bool Expiring() const { return !s_.staleReturn && s_.maxAge > 0; }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto node = it->second;
    if (Expiring() && node->expires <= UnixNow()) {
      Remove(it);
      SweepExpired();
      return nullptr;
    }
    list_.splice(list_.end(), list_, node);
    if (s_.maxAge > 0 && s_.updateAgeOnGet) node->expires = UnixNow() + s_.maxAge;
    return &*node;
  }

  void SetLocked(const K& key, V value, int64_t expires) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      auto node = it->second;
      list_.splice(list_.end(), list_, node);
      node->value = std::move(value);
      node->expires = expires;
    } else {
      list_.push_back(Entry{key, std::move(value), expires});
      index_.emplace(key, std::prev(list_.end()));
      if (s_.maxSize > 0 && static_cast<int64_t>(list_.size()) > s_.maxSize)
        Remove(index_.find(list_.front().key));
    }
    SweepExpired();
  }

  // Removes expired entries from the least recent end, up to the first live one.
  void SweepExpired() {
    if (!Expiring()) return;
    int64_t now = UnixNow();
    while (!list_.empty() && list_.front().expires <= now) Remove(index_.find(list_.front().key));
  }

  void Remove(typename std::unordered_map<K, typename List::iterator, Hash, Eq>::iterator it) {
    list_.erase(it->second);
    index_.erase(it);
  }

  Settings s_;
  std::mutex mu_;
  List list_;
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
};

// A new cache with the options, as the constructor makes it.
template <typename K, typename V, typename... O>
std::unique_ptr<LruCache<K, V>> New(O&&... options) {
  return std::make_unique<LruCache<K, V>>(
      std::initializer_list<Option>{Option(std::forward<O>(options))...});
}

}  // namespace torvane::lru
