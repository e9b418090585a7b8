#include "core/common/net/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace torvane::net {

namespace {

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The key as it lies in memory, so that a native-order word XOR applies mask octet 0 to the
// first byte: on a little-endian machine that is the key itself.
uint32_t MemoryOrderKey(uint32_t key) {
  uint8_t b[4] = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8),
                  static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 24)};
  return Load32(b);
}

}  // namespace

void MaskWebSocket(uint32_t key, std::span<uint8_t> payload) {
  uint8_t* b = payload.data();
  size_t n = payload.size();
  const uint32_t k32 = MemoryOrderKey(key);
  if (n >= 8) {
    const uint64_t k64 = uint64_t{k32} << 32 | k32;
    // Every block length is a multiple of 4, so the key stays aligned with the octet position.
    for (size_t block : {128u, 64u, 32u, 16u, 8u}) {
      while (n >= block) {
        for (size_t i = 0; i < block; i += 8) Store64(b + i, Load64(b + i) ^ k64);
        b += block;
        n -= block;
      }
    }
  }
  while (n >= 4) {
    Store32(b, Load32(b) ^ k32);
    b += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++b) {
    *b ^= static_cast<uint8_t>(key);
    key = key >> 8 | key << 24;
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr char kGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t block[60] = {};
  std::memcpy(block, key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(block + 24, kGUID, 36);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(block, sizeof block, digest);
  char out[32];
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, sizeof digest);
  return std::string(out, len);
}

}  // namespace torvane::net
