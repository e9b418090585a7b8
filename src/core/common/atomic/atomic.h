#pragma once
// Lock-free value cells for settings, flags, counters and replaceable targets that every
// connection reads while a handler may replace them at any moment. All operations are
// sequentially consistent and safe from any thread.
//
// `Bool` and `Int64` also read and write their text and JSON forms; `TypedValue<T>` swaps a
// whole T at once (readers always see a complete value); `Int32Enum<E>` holds an enumeration.
// The JSON library bindings of the cells are in atomic/json.h, kept apart so that this header
// stays light.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/common/runtime/error.h"

namespace torvane::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v ? 1 : 0) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load() != 0; }
  void Store(bool v) { v_.store(v ? 1 : 0); }
  // Sets v and returns the previous value.
  bool Swap(bool v) { return v_.exchange(v ? 1 : 0) != 0; }
  bool CompareAndSwap(bool old_value, bool new_value) {
    uint32_t expected = old_value ? 1 : 0;
    return v_.compare_exchange_strong(expected, new_value ? 1 : 0);
  }

  // "true" or "false".
  std::string String() const { return Load() ? "true" : "false"; }
  // Reads "true" or "false" (also "True", "TRUE", "False", "FALSE"); on error nothing changes.
  Error Parse(std::string_view text);
  // The JSON literal true or false.
  std::string MarshalJSON() const { return String(); }
  // Decodes a JSON boolean; null leaves the cell as it is, anything else is an error and
  // leaves the cell unchanged.
  Error UnmarshalJSON(std::string_view json);

 private:
  std::atomic<uint32_t> v_{0};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int64_t old_value, int64_t new_value) {
    return v_.compare_exchange_strong(old_value, new_value);
  }
  // Adds delta and returns the new value.
  int64_t Add(int64_t delta) { return v_.fetch_add(delta) + delta; }
  // Bitwise and / or with mask; they return the previous value.
  int64_t And(int64_t mask) { return v_.fetch_and(mask); }
  int64_t Or(int64_t mask) { return v_.fetch_or(mask); }

  // The value in decimal.
  std::string String() const { return std::to_string(Load()); }
  // Reads a decimal integer with an optional sign; on error nothing changes.
  Error Parse(std::string_view text);
  // The value as a JSON number.
  std::string MarshalJSON() const { return String(); }
  // Decodes a JSON integer that fits in 64 bits; null leaves the cell as it is, anything else
  // is an error and leaves the cell unchanged.
  Error UnmarshalJSON(std::string_view json);

 private:
  std::atomic<int64_t> v_{0};
};

// A cell holding a whole T. Each write publishes a new immutable box with one atomic pointer
// operation, so a reader sees either the old or the new value, never a mix. A cell that was
// never set reads as T's zero value (T{}).
//
// Boxes are reclaimed with split reference counts: the cell's word holds the box pointer in its
// low 48 bits and, in its high 16 bits, the number of readers currently copying from that box.
// A reader adds itself with one atomic add, copies the value and takes itself off again; a
// writer that replaces the box moves the readers still counted in the word onto the box's own
// reference count, and the last of them frees it. The cell's hold on its box is a large bias in
// that count, so readers that leave before the writer has moved their count over cannot bring
// it to zero. No operation takes a lock or waits.
template <typename T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) : word_(WordOf(new Box(std::move(v)))) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  ~TypedValue() { Retire(word_.load(), 0); }

  T Load() const {
    Reader r(*this);
    return r.box ? r.box->value : T{};
  }
  // The value and true, or T{} and false when the cell was never set.
  std::pair<T, bool> LoadOk() const {
    Reader r(*this);
    if (!r.box) return {T{}, false};
    return {r.box->value, true};
  }
  void Store(T v) { Retire(word_.exchange(WordOf(new Box(std::move(v)))), 0); }
  // Stores v and returns the previous value (T{} when the cell was unset).
  T Swap(T v) {
    const uint64_t old = word_.exchange(WordOf(new Box(std::move(v))));
    Box* b = PtrOf(old);
    if (!b) return T{};
    T previous = b->value;  // the cell's hold keeps the box alive until Retire
    Retire(old, 0);
    return previous;
  }
  // Replaces the value with new_value when it equals old_value by T's own equality; an unset
  // cell equals T{}. Retries only when another writer replaced the box meanwhile.
  bool CompareAndSwap(const T& old_value, T new_value) {
    Box* const next = new Box(std::move(new_value));
    for (;;) {
      uint64_t cur = word_.fetch_add(kOneReader) + kOneReader;
      Box* const b = PtrOf(cur);
      const bool equal = b ? bool(b->value == old_value) : bool(T{} == old_value);
      if (!equal) {
        LeaveReader(b);
        delete next;
        return false;
      }
      while (PtrOf(cur) == b) {
        if (word_.compare_exchange_weak(cur, WordOf(next))) {
          // This call was one of the readers counted in the replaced word.
          Retire(cur, -1);
          return true;
        }
      }
      LeaveReader(b);
    }
  }

 private:
  struct Box {
    explicit Box(T&& v) : value(std::move(v)) {}
    std::atomic<int64_t> refs{kCellHold};  // the cell's hold plus moved-over readers
    const T value;
  };
  static constexpr int kCountShift = 48;
  static constexpr uint64_t kOneReader = uint64_t{1} << kCountShift;
  static constexpr uint64_t kPtrMask = kOneReader - 1;
  static constexpr int64_t kCellHold = int64_t{1} << 40;
  static_assert(sizeof(void*) == 8, "the cell packs a pointer and a count into 64 bits");

  static Box* PtrOf(uint64_t word) { return reinterpret_cast<Box*>(word & kPtrMask); }
  static uint64_t WordOf(Box* b) {
    const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b));
    if (u & ~kPtrMask) __builtin_trap();  // user-space pointers fit in 48 bits
    return u;
  }
  static void AddRefs(Box* b, int64_t delta) {
    if (b->refs.fetch_add(delta) + delta == 0) delete b;
  }

  // Takes this reader off the count of box b: from the word while b is still installed, or
  // from the box after a writer moved the count there.
  void LeaveReader(Box* b) const {
    uint64_t cur = word_.load();
    while (PtrOf(cur) == b) {
      if (word_.compare_exchange_weak(cur, cur - kOneReader)) return;
    }
    if (b) AddRefs(b, -1);
  }

  // Drops the cell's hold on the box of a replaced word, moving the readers still counted in
  // that word (plus `extra`) onto the box.
  static void Retire(uint64_t old_word, int64_t extra) {
    if (Box* b = PtrOf(old_word))
      AddRefs(b, static_cast<int64_t>(old_word >> kCountShift) + extra - kCellHold);
  }

  struct Reader {
    explicit Reader(const TypedValue& cell)
        : cell(cell), box(PtrOf(cell.word_.fetch_add(kOneReader))) {}
    ~Reader() { cell.LeaveReader(box); }
    const TypedValue& cell;
    Box* const box;
  };

  mutable std::atomic<uint64_t> word_{0};
};

// A cell holding an enumeration, read and replaced whole.
template <typename E>
class Int32Enum {
  static_assert(std::is_enum_v<E> && sizeof(E) <= sizeof(int32_t),
                "Int32Enum holds enumerations of at most 32 bits");

 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : v_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  E Load() const { return static_cast<E>(v_.load()); }
  void Store(E v) { v_.store(static_cast<int32_t>(v)); }
  E Swap(E v) { return static_cast<E>(v_.exchange(static_cast<int32_t>(v))); }
  bool CompareAndSwap(E old_value, E new_value) {
    auto expected = static_cast<int32_t>(old_value);
    return v_.compare_exchange_strong(expected, static_cast<int32_t>(new_value));
  }

 private:
  std::atomic<int32_t> v_{0};
};

}  // namespace torvane::atomic
