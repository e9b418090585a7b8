#pragma once
// `arc::ARC<K, V>`: a cache under one mutex that replaces entries by the adaptive replacement
// policy. Live entries sit in t1 (seen once since they entered) and t2 (seen at least twice);
// the keys most recently pushed out of each are remembered without values in the ghost lists b1
// and b2, and a lookup of a remembered key moves the target size p of t1 up or down. A looked-up
// ghost waits, still without a value, at the front of t2 until it is stored again.
//
// Every entry carries an expiry that the cache stores and returns but never tests; callers
// compare it themselves.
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

namespace torvane::arc {

// The capacity a cache gets when created without a size or with a size of zero or less.
inline constexpr int64_t kDefaultSize = 4096;

using WallTime = std::chrono::system_clock::time_point;

struct Settings {
  int64_t size = kDefaultSize;
};
using Option = std::function<void(Settings&)>;

// n of zero or less gives kDefaultSize: such a cache would otherwise never drop anything.
inline Option WithSize(int64_t n) {
  return [n](Settings& s) { s.size = n > 0 ? n : kDefaultSize; };
}

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class ARC {
 public:
  explicit ARC(std::initializer_list<Option> options = {}) {
    Settings s;
    for (const Option& o : options) o(s);
    c_ = s.size;
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // The value and true; (V{}, false) for an absent key and for a ghost.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    return {V{}, false};
  }

  std::tuple<V, WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key))
      return {e->value, WallTime{std::chrono::seconds(e->expires)}, true};
    return {V{}, WallTime{}, false};
  }

  // Stores with expiry 0 (the Unix epoch).
  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value), 0);
  }

  void SetWithExpire(const K& key, V value, WallTime expires) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value),
              std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  // Entries that hold a value.
  int64_t Len() {
    std::lock_guard lk(mu_);
    return len_;
  }

  // Empties the cache and resets the adaptation; the capacity stays.
  void Clear() {
    std::lock_guard lk(mu_);
    p_ = 0;
    len_ = 0;
    for (auto& l : lists_) l.clear();
    cache_.clear();
  }

 private:
  friend struct ArcTestPeer;

  enum ListId { kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3, kNone = 4 };

  struct Entry {
    K key;
    V value{};
    int list = kNone;
    typename std::list<Entry*>::iterator el;
    bool ghost = false;
    int64_t expires = 0;
  };

  int64_t Size(int l) const { return static_cast<int64_t>(lists_[l].size()); }

  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = it->second.get();
    Request(e);
    return e->ghost ? nullptr : e;
  }

  void SetLocked(const K& key, V value, int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) ++len_;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = expires;
      Request(e);
      return;
    }
    ++len_;
    auto e = std::make_unique<Entry>(Entry{key, std::move(value), kNone, {}, false, expires});
    Request(e.get());
    cache_.emplace(key, std::move(e));
  }

  void Request(Entry* e) {
    switch (e->list) {
      case kT1:
      case kT2: MoveToFront(e, kT2); return;
      case kB1: {
        int64_t delta = Size(kB2) > Size(kB1) ? Size(kB2) / Size(kB1) : 1;
        p_ = std::min(p_ + delta, c_);
        Replace(e);
        MoveToFront(e, kT2);
        return;
      }
      case kB2: {
        int64_t delta = Size(kB1) > Size(kB2) ? Size(kB1) / Size(kB2) : 1;
        p_ = std::max<int64_t>(p_ - delta, 0);
        Replace(e);
        MoveToFront(e, kT2);
        return;
      }
      default: break;
    }
    int64_t l1 = Size(kT1) + Size(kB1);
    if (l1 == c_) {
      if (Size(kT1) < c_) {
        DropBack(kB1);
        Replace(e);
      } else {
        DropBack(kT1);
      }
    } else if (l1 < c_) {
      int64_t total = l1 + Size(kT2) + Size(kB2);
      if (total >= c_) {
        if (total == 2 * c_) DropBack(kB2);
        Replace(e);
      }
    }
    MoveToFront(e, kT1);
  }

  // Demotes the back entry of t1 or t2 to the front of its ghost list.
  void Replace(Entry* e) {
    bool fromT1 = !lists_[kT1].empty() && (p_ < Size(kT1) || (e->list == kB2 && Size(kT1) == p_));
    int from = fromT1 ? kT1 : kT2;
    if (lists_[from].empty()) return;
    Entry* victim = lists_[from].back();
    MoveToFront(victim, fromT1 ? kB1 : kB2);
    victim->value = V{};
    if (!victim->ghost) {
      victim->ghost = true;
      --len_;
    }
  }

  // Forgets the back entry of a list entirely.
  void DropBack(int l) {
    if (lists_[l].empty()) return;
    Entry* victim = lists_[l].back();
    lists_[l].pop_back();
    if (!victim->ghost) --len_;
    cache_.erase(cache_.find(victim->key));
  }

  void MoveToFront(Entry* e, int l) {
    if (e->list != kNone) lists_[e->list].erase(e->el);
    lists_[l].push_front(e);
    e->el = lists_[l].begin();
    e->list = l;
  }

  std::mutex mu_;
  int64_t p_ = 0;
  int64_t c_ = kDefaultSize;
  int64_t len_ = 0;
  std::list<Entry*> lists_[4];  // front: most recently used
  std::unordered_map<K, std::unique_ptr<Entry>, Hash, Eq> cache_;
};

template <typename K, typename V, typename... O>
std::unique_ptr<ARC<K, V>> New(O&&... options) {
  return std::make_unique<ARC<K, V>>(
      std::initializer_list<Option>{Option(std::forward<O>(options))...});
}

}  // namespace torvane::arc
