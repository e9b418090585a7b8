#pragma once
// Seeded 64-bit hashing for hash tables whose keys may come from outside (host names,
// addresses): with a random seed per table, nobody can choose keys that collide.
#include <cstdint>
#include <string_view>

#include "core/common/net/addr.h"

namespace torvane::maphash {

struct Seed {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A random seed from the system's random source (never all zero).
Seed MakeSeed();

// SipHash-1-3 of the bytes under the seed.
uint64_t Bytes(const Seed& seed, const void* data, size_t size);
inline uint64_t String(const Seed& seed, std::string_view s) {
  return Bytes(seed, s.data(), s.size());
}

// The seeded hash of a comparable key: texts, integers and addresses with port.
inline uint64_t Comparable(const Seed& seed, std::string_view key) { return String(seed, key); }
uint64_t Comparable(const Seed& seed, uint64_t key);
inline uint64_t Comparable(const Seed& seed, uint32_t key) {
  return Comparable(seed, uint64_t{key});
}
inline uint64_t Comparable(const Seed& seed, uint16_t key) {
  return Comparable(seed, uint64_t{key});
}
uint64_t Comparable(const Seed& seed, const net::AddrPort& key);

}  // namespace torvane::maphash
