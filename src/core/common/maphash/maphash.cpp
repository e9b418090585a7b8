/*
 * Hashes byte strings to 64 bits under a two-word random seed, and reduces integers and
 * address-port pairs to bytes for the same routine. Equal keys hash alike only under the same
 * seed, so a table must keep its seed for as long as it holds entries.
 */
#include "core/common/maphash/maphash.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace torvane::maphash {

namespace {

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
};

uint64_t Random64() {
  uint64_t v = 0;
  for (;;) {
    // A short or interrupted read is retried; any other error leaves the loop for the clock-based
    // value.
    ssize_t n = getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno != EINTR) break;
  }
  // Without a random source the hash still works; the seed is then only hard to guess.
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
         0x9E3779B97F4A7C15ULL;
}

}  // namespace

Seed MakeSeed() {
  Seed s;
  while (s.k0 == 0) s.k0 = Random64();
  while (s.k1 == 0) s.k1 = Random64();
  return s;
}

uint64_t Bytes(const Seed& seed, const void* data, size_t size) {
  SipState s{seed.k0 ^ 0x736f6d6570736575ULL, seed.k1 ^ 0x646f72616e646f6dULL,
             seed.k0 ^ 0x6c7967656e657261ULL, seed.k1 ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t whole = size & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m;
    // The copy avoids an unaligned read, as data may start at any address.
    std::memcpy(&m, p + i, 8);  // little-endian hosts
    s.v3 ^= m;
    s.Round();
    s.v0 ^= m;
  }
  // The top byte holds the length modulo 256 and the rest the 0 to 7 leftover bytes. For 11 bytes,
  // whole is 8, bytes 8 to 10 land at shifts 0, 8 and 16, and the top byte is 11.
  uint64_t last = static_cast<uint64_t>(size) << 56;
  for (size_t i = whole; i < size; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.v3 ^= last;
  s.Round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t Comparable(const Seed& seed, uint64_t key) { return Bytes(seed, &key, sizeof key); }

// An IPv4 address and its IPv4-mapped IPv6 form share the same 16 bytes, so the bit length (32 or
// 128) is added to keep them apart. The zone takes no part in the hash.
uint64_t Comparable(const Seed& seed, const net::AddrPort& key) {
  uint8_t buf[16 + 2 + 1];
  auto b = key.Addr().As16();
  std::memcpy(buf, b.data(), 16);
  buf[16] = static_cast<uint8_t>(key.Port() >> 8);
  buf[17] = static_cast<uint8_t>(key.Port());
  buf[18] = static_cast<uint8_t>(key.Addr().BitLen());
  return Bytes(seed, buf, sizeof buf);
}

}  // namespace torvane::maphash
