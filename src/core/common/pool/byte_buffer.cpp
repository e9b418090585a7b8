#include "core/common/pool/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace torvane::pool {

namespace {

// Buffers that grew beyond this are freed rather than kept, so one large message does not pin
// its memory in the pool.
constexpr size_t kMaxKeptCapacity = 64 * 1024;
constexpr size_t kMaxKept = 256;

struct ByteBufferPool {
  std::mutex mu;
  std::vector<ByteBuffer*> free;
};

ByteBufferPool& Pool() {
  // Never destroyed: handles may still be dropped while the process exits.
  static ByteBufferPool* const pool = new ByteBufferPool();
  return *pool;
}

}  // namespace

size_t ByteBuffer::Read(std::span<uint8_t> p) {
  const size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  if (off_ == buf_.size()) Reset();
  return n;
}

void ByteBuffer::Truncate(size_t n) {
  if (n < Len()) buf_.resize(off_ + n);
}

void ByteBufferReturn::operator()(ByteBuffer* b) const {
  if (!b) return;
  b->Reset();
  if (b->Cap() <= kMaxKeptCapacity) {
    ByteBufferPool& pool = Pool();
    std::lock_guard lock(pool.mu);
    if (pool.free.size() < kMaxKept) {
      pool.free.push_back(b);
      return;
    }
  }
  delete b;
}

ByteBufferPtr GetByteBuffer() {
  ByteBufferPool& pool = Pool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      ByteBuffer* b = pool.free.back();
      pool.free.pop_back();
      return ByteBufferPtr(b);
    }
  }
  return ByteBufferPtr(new ByteBuffer());
}

void PutBuffer(ByteBufferPtr&& buffer) { buffer.reset(); }

}  // namespace torvane::pool
