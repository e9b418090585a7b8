/*
 * Moves bytes in and out of pooled storage while keeping start_ <= end_ <= cap_. Write and Read
 * take what fits, and Extend aborts instead, since its caller fills the returned span.
 */
#include "core/common/buf/buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace torvane::buf {

Buffer Buffer::NewSize(size_t capacity) {
  Buffer b;
  b.storage_ = pool::Get(static_cast<int64_t>(capacity));
  // The whole class size is usable, so the room is the storage's capacity.
  b.storage_.resize(b.storage_.capacity());
  b.cap_ = b.storage_.capacity();
  return b;
}

size_t Buffer::Write(std::span<const uint8_t> p) {
  const size_t n = std::min(p.size(), FreeLen());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(storage_.data() + end_, p.data(), n);
  end_ += n;
  return n;
}

std::span<uint8_t> Buffer::Extend(size_t n) {
  if (n > FreeLen()) {
    std::fprintf(stderr, "buffer overflow: cap %zu, end %zu, need %zu\n", cap_, end_, n);
    std::abort();
  }
  std::span<uint8_t> out(storage_.data() + end_, n);
  end_ += n;
  return out;
}

size_t Buffer::Read(std::span<uint8_t> p) {
  const size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), storage_.data() + start_, n);
  Advance(n);
  return n;
}

void Buffer::Advance(size_t n) { start_ += std::min(n, Len()); }

void Buffer::Truncate(size_t n) {
  if (n < Len()) end_ = start_ + n;
}

void Buffer::Resize(size_t start, size_t end) {
  // end_ is clamped first because start_ is limited by the result: with cap_ 100, Resize(150, 120)
  // sets both to 100.
  end_ = std::min(end, cap_);
  start_ = std::min(start, end_);
}

void Buffer::Release() {
  storage_.Reset();
  start_ = end_ = cap_ = 0;
}

Buffer NewPacket() { return Buffer::NewSize(kPacketSize); }

}  // namespace torvane::buf
