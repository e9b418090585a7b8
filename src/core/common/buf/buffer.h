#pragma once
// A managed packet buffer: pooled storage with a read position (start) and a write position
// (end). Bytes between them are the content; writes go after the end, reads consume from the
// start. The storage goes back to the buffer pool when the Buffer is released or destroyed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/pool/pool.h"

namespace torvane::buf {

// The size of a packet read buffer.
inline constexpr size_t kPacketSize = pool::kPacketSize;

class Buffer {
 public:
  Buffer() = default;  // no storage, capacity 0
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  // A buffer with pooled storage of at least `capacity` bytes, empty.
  static Buffer NewSize(size_t capacity);

  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Len() const { return end_ - start_; }
  size_t Cap() const { return cap_; }
  size_t FreeLen() const { return cap_ - end_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == cap_; }
  // True while the buffer holds pooled storage that Release gives back.
  bool IsManaged() const { return storage_.capacity() != 0; }

  // The content, and the room after it.
  std::span<uint8_t> Bytes() { return {storage_.data() + start_, Len()}; }
  std::span<const uint8_t> Bytes() const { return {storage_.data() + start_, Len()}; }
  std::span<uint8_t> FreeBytes() { return {storage_.data() + end_, FreeLen()}; }

  // Appends as much of p as fits; returns how much was taken.
  size_t Write(std::span<const uint8_t> p);
  // Appends n bytes to be filled in place and returns them; n beyond the room is a
  // programming error and aborts.
  std::span<uint8_t> Extend(size_t n);
  // Moves up to p.size() bytes of content into p; returns how many.
  size_t Read(std::span<uint8_t> p);
  // Drops n bytes from the front of the content (at most all of it).
  void Advance(size_t n);
  // Keeps the first n bytes of the content.
  void Truncate(size_t n);
  // Sets both positions; they are clamped to the capacity and start to end.
  void Resize(size_t start, size_t end);
  // Empties the content, keeping the storage.
  void Reset() { start_ = end_ = 0; }

  // Gives the storage back to the pool; the buffer is empty with capacity 0 afterwards.
  void Release();

 private:
  pool::Buffer storage_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t cap_ = 0;
};

// A managed, empty packet buffer of kPacketSize (16384) bytes of room.
Buffer NewPacket();

}  // namespace torvane::buf
