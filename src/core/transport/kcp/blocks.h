#pragma once
// Block ciphers written here because the system's libraries do not offer them: TEA and XTEA
// (64-bit blocks, 128-bit keys, big-endian words) and Twofish (128-bit blocks; 128, 192 or
// 256-bit keys). Only the forward direction: the tunnel runs them in cipher feedback.
#include <array>
#include <cstdint>
#include <span>

namespace torvane::transport::kcp {

class Tea {
 public:
  // rounds counts half-cycles, as the usual 64 for 32 cycles.
  Tea(std::span<const uint8_t, 16> key, int rounds);
  void Encrypt(const uint8_t* in, uint8_t* out) const;

 private:
  std::array<uint32_t, 4> k_{};
  int rounds_;
};

class Xtea {
 public:
  explicit Xtea(std::span<const uint8_t, 16> key);
  void Encrypt(const uint8_t* in, uint8_t* out) const;

 private:
  std::array<uint32_t, 4> k_{};
};

class Twofish {
 public:
  // key is 16, 24 or 32 bytes (others are cut to 32 or zero-padded to the next size).
  explicit Twofish(std::span<const uint8_t> key);
  void Encrypt(const uint8_t* in, uint8_t* out) const;

 private:
  uint32_t G(uint32_t x) const {
    return s_[0][x & 0xff] ^ s_[1][(x >> 8) & 0xff] ^ s_[2][(x >> 16) & 0xff] ^ s_[3][x >> 24];
  }
  std::array<uint32_t, 40> k_{};
  uint32_t s_[4][256] = {};
};

}  // namespace torvane::transport::kcp
