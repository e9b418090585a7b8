#pragma once
// `orderedmap::OrderedMap<K, V>`: a hash map that also keeps its pairs in a doubly linked list,
// oldest first, so that lookups go by key while walks and the written forms keep the order in
// which keys first arrived. Pairs can be moved to either end or next to another pair; every
// operation takes constant time. No locking: the owner serialises access.
//
// JSON reading and writing live in orderedmap/json.h (it brings in the JSON library). YAML goes
// through the hooks `UnmarshalYAML` and `MarshalYAML` below, which the YAML layer calls with its
// own node type.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/common/encoding/format.h"
#include "core/common/runtime/error.h"

namespace torvane::orderedmap {

template <typename K, typename V, typename Hash, typename Eq>
class OrderedMap;

// Identity of the errors that name a missing key ("missing key: %v"); test with Is.
extern const Error ErrKeyNotFound;

template <typename K>
Error KeyNotFoundError(const K& missing) {
  return Error::Wrap(Format("missing key: %v", missing), ErrKeyNotFound);
}

// The error for a YAML node that is not a mapping; kind as the YAML layer numbers node kinds
// (1 document, 2 sequence, 4 mapping, 8 scalar, 16 alias).
Error NotAMappingError(int kind);

inline constexpr int kYamlMappingKind = 4;

template <typename K, typename V>
class Pair {
 public:
  K Key;
  V Value;

  // The next newer and next older pair; nullptr at the ends.
  Pair* Next() const { return next_; }
  Pair* Prev() const { return prev_; }

 private:
  template <typename, typename, typename, typename>
  friend class OrderedMap;
  Pair(K k, V v) : Key(std::move(k)), Value(std::move(v)) {}
  Pair* prev_ = nullptr;
  Pair* next_ = nullptr;
};

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class OrderedMap {
 public:
  using PairT = Pair<K, V>;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) { *this = o; }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this == &o) return *this;
    Clear();
    for (const PairT* p = o.head_; p != nullptr; p = p->next_) Set(p->Key, p->Value);
    return *this;
  }
  // Moving keeps the pairs where they are, so their links stay valid.
  OrderedMap(OrderedMap&& o) noexcept
      : pairs_(std::move(o.pairs_)),
        head_(std::exchange(o.head_, nullptr)),
        tail_(std::exchange(o.tail_, nullptr)) {}
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    pairs_ = std::move(o.pairs_);
    head_ = std::exchange(o.head_, nullptr);
    tail_ = std::exchange(o.tail_, nullptr);
    return *this;
  }

  std::pair<V, bool> Get(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    return {it->second->Value, true};
  }
  std::pair<V, bool> Load(const K& key) const { return Get(key); }
  V Value(const K& key) const { return Get(key).first; }

  PairT* GetPair(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : it->second.get();
  }

  // An existing key keeps its place and takes the value (the old one is returned with true);
  // a new key becomes the newest pair.
  std::pair<V, bool> Set(const K& key, V value) {
    if (PairT* p = GetPair(key)) return {std::exchange(p->Value, std::move(value)), true};
    auto owned = std::unique_ptr<PairT>(new PairT(key, std::move(value)));
    PairT* p = owned.get();
    pairs_.emplace(key, std::move(owned));
    LinkBefore(p, nullptr);
    return {V{}, false};
  }
  std::pair<V, bool> Store(const K& key, V value) { return Set(key, std::move(value)); }

  // Set for each pair, in the given order.
  template <typename... P>
  void AddPairs(P&&... pairs) {
    (Set(pairs.first, pairs.second), ...);
  }

  std::pair<V, bool> Delete(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    Unlink(it->second.get());
    V v = std::move(it->second->Value);
    pairs_.erase(it);
    return {std::move(v), true};
  }

  int64_t Len() const { return static_cast<int64_t>(pairs_.size()); }
  PairT* Oldest() const { return head_; }
  PairT* Newest() const { return tail_; }

  Result<V> GetAndMoveToFront(const K& key) {
    PairT* p = GetPair(key);
    if (p == nullptr) return KeyNotFoundError(key);
    Unlink(p);
    LinkBefore(p, head_);
    return p->Value;
  }
  Result<V> GetAndMoveToBack(const K& key) {
    PairT* p = GetPair(key);
    if (p == nullptr) return KeyNotFoundError(key);
    Unlink(p);
    LinkBefore(p, nullptr);
    return p->Value;
  }
  Error MoveToFront(const K& key) {
    auto r = GetAndMoveToFront(key);
    return r.ok() ? Error() : r.error();
  }
  Error MoveToBack(const K& key) {
    auto r = GetAndMoveToBack(key);
    return r.ok() ? Error() : r.error();
  }

  // Puts key's pair right in front of (MoveBefore) or behind (MoveAfter) mark's pair.
  Error MoveBefore(const K& key, const K& mark) {
    auto [p, m, err] = Elements(key, mark);
    if (err || p == m) return err;
    Unlink(p);
    LinkBefore(p, m);
    return Error();
  }
  Error MoveAfter(const K& key, const K& mark) {
    auto [p, m, err] = Elements(key, mark);
    if (err || p == m) return err;
    Unlink(p);
    LinkBefore(p, m->next_);
    return Error();
  }

  // Range-for over the pairs, oldest first.
  class Iterator {
   public:
    explicit Iterator(PairT* p) : p_(p) {}
    PairT& operator*() const { return *p_; }
    PairT* operator->() const { return p_; }
    Iterator& operator++() {
      p_ = p_->Next();
      return *this;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }

   private:
    PairT* p_;
  };
  Iterator begin() const { return Iterator(head_); }
  Iterator end() const { return Iterator(nullptr); }

  // Fills the map from a YAML node in document order; pairs already present stay, a repeated
  // key keeps its first place and takes the last value. What the YAML layer supplies:
  //   node.kind()  the node's kind, convertible to int in the numbering of NotAMappingError
  //   node.size(), node.KeyAt(i), node.ValueAt(i)  the mapping's entries in document order
  //   decodeKey(keyNode) -> Result<K>;  decodeValue(valueNode, V& into) -> Error
  // The first error is returned as it is; the pairs set until then stay.
  template <typename Node, typename DecodeKey, typename DecodeValue>
  Error UnmarshalYAML(const Node& node, DecodeKey&& decodeKey, DecodeValue&& decodeValue) {
    int kind = static_cast<int>(node.kind());
    if (kind != kYamlMappingKind) return NotAMappingError(kind);
    for (size_t i = 0; i < node.size(); ++i) {
      Result<K> key = decodeKey(node.KeyAt(i));
      if (!key.ok()) return key.error();
      V value{};
      if (Error err = decodeValue(node.ValueAt(i), value)) return err;
      Set(*key, std::move(value));
    }
    return Error();
  }

  // Hands every pair, oldest first, to emit(key, value) -> Error, which builds the YAML
  // mapping's entries; stops at the first error.
  template <typename Emit>
  Error MarshalYAML(Emit&& emit) const {
    for (const PairT* p = head_; p != nullptr; p = p->next_)
      if (Error err = emit(p->Key, p->Value)) return err;
    return Error();
  }

 private:
  void Clear() {
    pairs_.clear();
    head_ = tail_ = nullptr;
  }

  std::tuple<PairT*, PairT*, Error> Elements(const K& key, const K& mark) const {
    PairT* p = GetPair(key);
    if (p == nullptr) return {nullptr, nullptr, KeyNotFoundError(key)};
    PairT* m = GetPair(mark);
    if (m == nullptr) return {nullptr, nullptr, KeyNotFoundError(mark)};
    return {p, m, Error()};
  }

  void Unlink(PairT* p) {
    (p->prev_ ? p->prev_->next_ : head_) = p->next_;
    (p->next_ ? p->next_->prev_ : tail_) = p->prev_;
    p->prev_ = p->next_ = nullptr;
  }

  // Links p in front of `at`; at == nullptr appends at the back.
  void LinkBefore(PairT* p, PairT* at) {
    p->next_ = at;
    p->prev_ = at ? at->prev_ : tail_;
    (p->prev_ ? p->prev_->next_ : head_) = p;
    (at ? at->prev_ : tail_) = p;
  }

  std::unordered_map<K, std::unique_ptr<PairT>, Hash, Eq> pairs_;
  PairT* head_ = nullptr;
  PairT* tail_ = nullptr;
};

}  // namespace torvane::orderedmap
