#pragma once
// Seeded key hashing for the concurrent map. Equal keys give equal hashes under one seed; hashes
// under different seeds are unrelated, so that every table draws its own. The map takes both the
// low 7 bits (tag byte) and the bits above them (bucket index) from one hash.
//
// Integers hash by value; texts by their bytes; any other key type through std::hash mixed with
// the seed. A key type may specialise `Hasher` for a better hash.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace torvane::xsync {

// A new non-zero seed from the process's random source.
uint64_t MakeSeed();

namespace hash_detail {

// 128-bit product folded to 64 bits.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r >> 64) ^ static_cast<uint64_t>(r);
}

inline uint64_t Int(uint64_t seed, uint64_t k) {
  return Fold(Fold(k ^ seed, 0x2d358dccaa6c78a5ULL), 0x8bb84b93962eacc9ULL);
}

inline uint64_t Read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t Bytes(uint64_t seed, const void* data, size_t n) {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
  auto p = static_cast<const unsigned char*>(data);
  uint64_t h = seed ^ Fold(n ^ k0, k1);
  for (; n >= 16; p += 16, n -= 16) h = Fold(Read64(p) ^ k0 ^ h, Read64(p + 8) ^ k1);
  if (n >= 8) {
    h = Fold(Read64(p) ^ k0 ^ h, k1);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  return Fold(Fold(tail ^ k1 ^ h, k0), n ^ k1);
}

}  // namespace hash_detail

template <typename K, typename = void>
struct Hasher {
  uint64_t operator()(uint64_t seed, const K& k) const {
    return hash_detail::Int(seed, static_cast<uint64_t>(std::hash<K>{}(k)));
  }
};

template <typename K>
struct Hasher<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K>>> {
  uint64_t operator()(uint64_t seed, K k) const {
    using Base = typename std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>,
                                             std::type_identity<K>>::type;
    using U = std::make_unsigned_t<Base>;
    // Widened without sign extension.
    return hash_detail::Int(seed, static_cast<uint64_t>(static_cast<U>(k)));
  }
};

template <>
struct Hasher<std::string> {
  uint64_t operator()(uint64_t seed, const std::string& k) const {
    return hash_detail::Bytes(seed, k.data(), k.size());
  }
};

template <>
struct Hasher<std::string_view> {
  uint64_t operator()(uint64_t seed, std::string_view k) const {
    return hash_detail::Bytes(seed, k.data(), k.size());
  }
};

}  // namespace torvane::xsync
