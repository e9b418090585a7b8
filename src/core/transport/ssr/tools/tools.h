#pragma once
// What the ShadowsocksR obfuscations and protocols share: HMACs and digests (libcrypto), the
// zlib checksums, standard Base64, a single AES-128-CBC block, the unix time they stamp, and
// the xorshift128+ generator whose draws both ends of an auth_chain connection repeat.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::transport::ssr::tools {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data);

// CRC-32 (IEEE) and Adler-32 as zlib computes them.
uint32_t CRC32(std::span<const uint8_t> data);
uint32_t Adler32(std::span<const uint8_t> data);

// Standard Base64 with padding.
std::string Base64(std::span<const uint8_t> data);

// One AES-128-CBC block with the all-zero IV (which is the block encrypted alone).
Error EncryptBlockAES128(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);
// The inverse, for servers.
Error DecryptBlockAES128(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);

// The seconds of the unix time that frames carry; the adapter gives the corrected clock.
using Clock = std::function<int64_t()>;
// The system clock.
int64_t SystemUnixTime();

// Little-endian helpers of the protocols' fields.
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// xorshift128+: two 64-bit words; the seedings below take up to 16 bytes little-endian.
class XorShift128Plus {
 public:
  uint64_t Next() {
    uint64_t x = s_[0];
    const uint64_t y = s_[1];
    s_[0] = y;
    x ^= x << 23;
    x ^= x >> 17;
    x ^= y ^ (y >> 26);
    s_[1] = x;
    return y + x;
  }
  // bin, padded with zero bytes to 16 (the first 16 bytes when longer).
  void InitFromBin(std::span<const uint8_t> bin);
  // The same with the first two bytes replaced by length (little-endian), then four draws
  // thrown away.
  void InitFromBinAndLength(std::span<const uint8_t> bin, int length);
  uint64_t S0() const { return s_[0]; }
  uint64_t S1() const { return s_[1]; }

 private:
  uint64_t s_[2] = {0, 0};
};

}  // namespace torvane::transport::ssr::tools
