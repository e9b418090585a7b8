#pragma once
// Storage for one socket write of sealed chunks, shared by the AEAD and the 2022 streams.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/pool/pool.h"

namespace torvane::transport::shadowsocks {

// The largest batch: a relay's 64 KiB of plaintext sealed as chunks, with a salt or a header
// before them, in one system call.
inline constexpr size_t kLargeBatch = 65536 + 1024;

// What a relay should hand one write while it is busy: sealed, it fills one full-sized
// segment of the socket and no more. The kernel builds its largest segments of 45 x 1448 bytes
// (the usual MSS with timestamps) over Ethernet and of 65483 over loopback; a batch a little
// above either leaves as a full segment and a small one, twice the packets for the receiver.
inline constexpr size_t kSegmentBatch = 45 * 1448;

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
