/*
 * Checks a counter against the limit and the window, then tests and sets its bit in the ring.
 */
#include "core/transport/wireguard/replay.h"

namespace torvane::transport::wireguard {

bool ReplayFilter::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter >> 6;
  if (counter > last_) {
    // Clear the blocks the window moved past.
    uint64_t current = last_ >> 6;
    uint64_t diff = index - current;
    // A jump of 128 blocks or more clears the ring exactly once, which keeps the loop bounded.
    if (diff > kBlocks) diff = kBlocks;
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t& block = ring_[index % kBlocks];
  const uint64_t bit = uint64_t(1) << (counter & 63);
  if (block & bit) return false;
  block |= bit;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace torvane::transport::wireguard
