#pragma once
// Storage for one socket write of sealed chunks, shared by the AEAD and the 2022 streams.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/net/write_size.h"
#include "core/common/pool/pool.h"

namespace torvane::transport::shadowsocks {

// The largest batch: a relay's 64 KiB of plaintext sealed as chunks, with a salt or a header
// before them, in one system call.
inline constexpr size_t kLargeBatch = 65536 + 1024;

// What a relay should hand one write while it is busy (net::kSegmentBatch, sealed).
inline constexpr size_t kSegmentBatch = net::kSegmentBatch;

// A batch within the pool's classes comes from the pool; a larger one (up to kLargeBatch) is
// lent from a slot of the thread for the span of the write and given back after it, so that a
// busy stream neither allocates nor clears 64 KiB per write. A write that waits on its socket
// lets another fiber of the thread run: that one finds the slot empty and gets storage of its
// own, freed after its write. A fiber may continue on another thread, so the slot is looked up
// afresh on each use, never through a cached address.
class BatchBuffer {
 public:
  explicit BatchBuffer(size_t n);
  ~BatchBuffer();
  BatchBuffer(const BatchBuffer&) = delete;
  BatchBuffer& operator=(const BatchBuffer&) = delete;
  uint8_t* data() { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  pool::Buffer pooled_;
  std::unique_ptr<uint8_t[]> lent_;
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace torvane::transport::shadowsocks
