/*
 * Picks a batch's storage by its size: the constructor takes a pool buffer or the thread's spare
 * block, and the destructor puts that block back.
 */
#include "core/transport/shadowsocks/batch.h"

namespace torvane::transport::shadowsocks {

namespace {

[[gnu::noinline]] std::unique_ptr<uint8_t[]>& BatchSlot() {
  thread_local std::unique_ptr<uint8_t[]> slot;
  return slot;
}

}  // namespace

BatchBuffer::BatchBuffer(size_t n) {
  if (n <= pool::kMaxClassSize) {
    pooled_ = pool::Get(static_cast<int64_t>(n));
    data_ = pooled_.data();
    capacity_ = pooled_.capacity();
    return;
  }
  lent_ = std::move(BatchSlot());
  if (!lent_) lent_ = std::make_unique_for_overwrite<uint8_t[]>(kLargeBatch);
  data_ = lent_.get();
  capacity_ = kLargeBatch;
}

BatchBuffer::~BatchBuffer() {
  if (!lent_) return;
  auto& slot = BatchSlot();
  // A slot refilled by another fiber stays as it is, and lent_ is freed with this object.
  if (!slot) slot = std::move(lent_);
}

}  // namespace torvane::transport::shadowsocks
