#pragma once
// Growable byte buffers that protocol codecs assemble headers in, kept in a pool of their own.
// `GetByteBuffer` hands one out empty; it goes back to the pool, emptied, when its handle is
// dropped or given to `PutBuffer`.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace torvane::pool {

// A byte vector with a read offset: writes append, reads consume from the front.
class ByteBuffer {
 public:
  void Write(std::span<const uint8_t> p) { buf_.insert(buf_.end(), p.begin(), p.end()); }
  void WriteString(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void WriteByte(uint8_t b) { buf_.push_back(b); }
  // Appends n bytes (unspecified contents) and returns where they start, to be filled in place.
  uint8_t* Extend(size_t n) {
    const size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }
  // Makes room for n more bytes without another allocation.
  void Grow(size_t n) { buf_.reserve(buf_.size() + n); }

  // The unread bytes.
  std::span<const uint8_t> Bytes() const { return {buf_.data() + off_, buf_.size() - off_}; }
  std::span<uint8_t> Bytes() { return {buf_.data() + off_, buf_.size() - off_}; }
  size_t Len() const { return buf_.size() - off_; }
  size_t Cap() const { return buf_.capacity(); }
  // Moves up to p.size() unread bytes into p; returns how many (0 when nothing is left).
  size_t Read(std::span<uint8_t> p);
  // Keeps only the first n unread bytes.
  void Truncate(size_t n);
  // Empties the buffer, keeping its storage.
  void Reset() {
    buf_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

struct ByteBufferReturn {
  void operator()(ByteBuffer* b) const;
};
using ByteBufferPtr = std::unique_ptr<ByteBuffer, ByteBufferReturn>;

// An empty byte buffer from the pool.
ByteBufferPtr GetByteBuffer();
// Empties the buffer and gives it back to the pool (as dropping the handle does).
void PutBuffer(ByteBufferPtr&& buffer);

}  // namespace torvane::pool
