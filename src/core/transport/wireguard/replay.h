#pragma once
// The receive counter filter of RFC 6479: a ring of 64-bit blocks, so that a packet that is
// late by up to kWindow counters is still taken once, and every counter is taken at most once.
#include <array>
#include <cstdint>

namespace torvane::transport::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlocks = 128;  // 8192 bits
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;

  // Whether counter is new and within the window; then it is marked seen. Counters at or above
  // limit are refused (the sender ran out of messages).
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace torvane::transport::wireguard
