#pragma once
// The process-wide buffer pool. Buffers come in eleven power-of-two size classes from 64 to
// 65536 bytes; a request is served from the smallest class that holds it, larger requests are
// allocated unpooled. Hot read and write paths take a buffer, use it and give it back, so they
// do not allocate per call.
//
// A `Buffer` owns its storage: it goes back to the pool when the Buffer is destroyed (or given
// to `Put`), so storage can neither be returned twice nor be returned while a Buffer still
// refers to it. Every Buffer's storage is one allocation of exactly its capacity, which is why
// `Put` may file any power-of-two Buffer from 64 to 65536 bytes into its class, also one that
// `Get` did not hand out. Reused storage is not cleared.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/runtime/error.h"

namespace torvane::pool {

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;
inline constexpr int kClassCount = 11;
// The buffer size of packet reads.
inline constexpr size_t kPacketSize = 16384;

// The size class for a request of 1 to 65536 bytes: 0 up to 64 bytes, then one class per power
// of two (65 to 128 is class 1, ..., 32769 to 65536 class 10).
constexpr int ClassOf(size_t size) {
  if (size <= kMinClassSize) return 0;
  const int bits = 64 - __builtin_clzll(static_cast<unsigned long long>(size - 1));
  return bits - 6;
}
constexpr size_t ClassSize(int cls) { return kMinClassSize << cls; }

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Reset(); }

  // A zero-filled buffer that did not come from a size class: `size` bytes in use and room for
  // `capacity` (at least `size`).
  static Buffer Allocate(size_t size, size_t capacity);
  // A buffer of exactly the given bytes (capacity equal to their length).
  static Buffer CopyOf(std::span<const uint8_t> bytes);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  // The bytes in use.
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  // All the room, up to the capacity.
  std::span<uint8_t> room() { return {data_, capacity_}; }

  // Changes the length in use; up to the capacity (beyond it is a programming error and
  // aborts). The bytes keep whatever they held.
  void resize(size_t n);

  // Gives the storage back to the default pool now; the Buffer is empty afterwards.
  void Reset();

 private:
  friend class DefaultAllocatorImpl;
  Buffer(uint8_t* data, size_t size, size_t capacity)
      : data_(data), size_(size), capacity_(capacity) {}
  // Detaches the storage without freeing it.
  uint8_t* Release() {
    uint8_t* p = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return p;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A buffer allocator: `Get` a buffer of a size, `Put` it back.
class Allocator {
 public:
  virtual ~Allocator() = default;
  // A buffer of length `size` with its class size as capacity. Size 0 gives an empty buffer
  // without storage; sizes above 65536 are allocated unpooled and zero-filled. A negative size is
  // a programming error: the process aborts with "alloc.Get: len out of range".
  virtual Buffer Get(int64_t size) = 0;
  // Takes a buffer back, deciding by its capacity alone: 0 or above 65536 is freed, a power of
  // two below 64 is freed, any other power of two is filed into its class, and any other
  // capacity is freed with the error "allocator Put() incorrect buffer size".
  virtual Error Put(Buffer&& buffer) = 0;
};

// An allocator of its own, with eleven empty size classes.
std::unique_ptr<Allocator> NewAllocator();
// The process-wide allocator that every user shares; it lives until the process exits.
Allocator& DefaultAllocator();

// Get and Put of the default allocator.
Buffer Get(int64_t size);
Error Put(Buffer&& buffer);

// Frees every idle buffer the default allocator holds. (Buffers idle for a while are also freed
// on their own as the pool is used.)
void Trim();

// The error text of a Put with a capacity that is no size class.
extern const char* const kIncorrectSizeText;  // "allocator Put() incorrect buffer size"

}  // namespace torvane::pool
