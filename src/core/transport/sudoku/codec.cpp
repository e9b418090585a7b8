#include "core/transport/sudoku/codec.h"

#include <openssl/rand.h>
#if defined(__x86_64__)
#include <immintrin.h>
#define TORVANE_SUDOKU_SSSE3 1
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>

namespace torvane::transport::sudoku {

const Error ErrMapMiss = Error::Sentinel("INVALID_SUDOKU_MAP_MISS");

namespace {

constexpr size_t kClassicRawBuf = 32768;
constexpr size_t kPackedRawBuf = 98304;
// The classic codec's raw bytes land kHeld bytes into its buffer, so that the hint bytes held
// from the last read can go just before them and a read's hint bytes be gathered in place.
constexpr size_t kHeld = 4;

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Eight 6-bit values, one a byte of w (the first in the lowest byte), as the 48 bits they carry,
// the first value highest.
inline uint64_t JoinGroups(uint64_t w) {
  constexpr uint64_t k6 = 0x003F003F003F003Full, k12 = 0x00000FFF00000FFFull;
  const uint64_t pairs = (w & k6) << 6 | ((w >> 8) & k6);              // 12 bits a 16-bit lane
  const uint64_t quads = (pairs & k12) << 12 | ((pairs >> 16) & k12);  // 24 bits a 32-bit lane
  return (quads & 0xFFFFFF) << 24 | ((quads >> 32) & 0xFFFFFF);
}

// Whether a byte of w is 0xFF.
inline bool HasFF(uint64_t w) {
  return (((~w) - 0x0101010101010101ull) & w & 0x8080808080808080ull) != 0;
}

// The class of a packed wire byte that is padding.
constexpr uint8_t kSkipClass = 0xFF;

// Byte shuffles of an 8-byte word: for each mask of bytes to drop, the positions of the others
// in order, and their count.
struct Compaction {
  alignas(8) uint8_t keep[256][8] = {};
  uint8_t count[256] = {};
};
constexpr Compaction MakeCompaction() {
  Compaction c;
  for (int mask = 0; mask < 256; mask++) {
    int n = 0;
    for (int b = 0; b < 8; b++)
      if (!(mask >> b & 1)) c.keep[mask][n++] = static_cast<uint8_t>(b);
    c.count[mask] = static_cast<uint8_t>(n);
    for (int b = n; b < 8; b++) c.keep[mask][b] = 0x80;
  }
  return c;
}
constexpr Compaction kCompaction = MakeCompaction();

std::atomic<int> vector_limit{static_cast<int>(VectorLevel::kAVX2)};

VectorLevel ProcessorLevel() {
#ifdef TORVANE_SUDOKU_SSSE3
  static const VectorLevel have = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return VectorLevel::kAVX2;
    if (__builtin_cpu_supports("ssse3")) return VectorLevel::kSSSE3;
    return VectorLevel::kPortable;
  }();
  return have;
#else
  return VectorLevel::kPortable;
#endif
}

bool HaveSSSE3() { return CodecVectorLevel() >= VectorLevel::kSSSE3; }

// The classes of eight wire bytes as one word, the first in the lowest byte.
inline uint64_t Classes8(const uint8_t* r, const uint8_t* cls) {
  return uint64_t{cls[r[0]]} | uint64_t{cls[r[1]]} << 8 | uint64_t{cls[r[2]]} << 16 |
         uint64_t{cls[r[3]]} << 24 | uint64_t{cls[r[4]]} << 32 | uint64_t{cls[r[5]]} << 40 |
         uint64_t{cls[r[6]]} << 48 | uint64_t{cls[r[7]]} << 56;
}

// The rest of a classification one byte at a time: the class always stored at the cursor, the
// cursor moved past data only.
inline size_t ClassifyTail(const uint8_t* cls, const uint8_t* src, size_t j, size_t n, uint8_t* dst,
                           size_t m) {
  for (; j < n; j++) {
    const uint8_t c = cls[src[j]];
    dst[m] = c;
    m += c != kSkipClass ? 1 : 0;
  }
  return m;
}

size_t ClassifyPortable(const uint8_t* cls, const uint8_t* src, size_t n, uint8_t* dst) {
  size_t m = 0, j = 0;
  if constexpr (kLittleEndian) {
    // Eight at a time: stored as one word when none is padding.
    for (; j + 8 <= n; j += 8) {
      const uint64_t w = Classes8(src + j, cls);
      if (!HasFF(w)) {
        std::memcpy(dst + m, &w, 8);
        m += 8;
        continue;
      }
      for (int b = 0; b < 8; b++) {
        const uint8_t c = static_cast<uint8_t>(w >> (8 * b));
        dst[m] = c;
        m += c != kSkipClass ? 1 : 0;
      }
    }
  }
  return ClassifyTail(cls, src, j, n, dst, m);
}

#ifdef TORVANE_SUDOKU_SSSE3
// Sixteen classes stored at dst + m with the padding left out: each half closed up by the
// shuffle its padding mask picks and stored whole (its tail is overwritten by what follows).
[[gnu::target("ssse3"), gnu::always_inline]] inline size_t Compact16(__m128i v, unsigned pad,
                                                                     uint8_t* dst, size_t m) {
  if (pad == 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + m), v);
    return m + 16;
  }
  const unsigned m0 = pad & 0xFF, m1 = pad >> 8;
  _mm_storel_epi64(
      reinterpret_cast<__m128i*>(dst + m),
      _mm_shuffle_epi8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompaction.keep[m0]))));
  m += kCompaction.count[m0];
  _mm_storel_epi64(
      reinterpret_cast<__m128i*>(dst + m),
      _mm_shuffle_epi8(_mm_srli_si128(v, 8),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompaction.keep[m1]))));
  return m + kCompaction.count[m1];
}

// Classes looked up one byte at a time, closed up eight at a time whatever the padding.
[[gnu::target("ssse3")]] size_t ClassifyLookupSSSE3(const uint8_t* cls, const uint8_t* src,
                                                    size_t n, uint8_t* dst) {
  size_t m = 0, j = 0;
  const __m128i skip = _mm_set1_epi8(static_cast<char>(kSkipClass));
  for (; j + 8 <= n; j += 8) {
    const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(Classes8(src + j, cls)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, skip))) & 0xFF;
    const __m128i sh = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompaction.keep[mask]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + m), _mm_shuffle_epi8(x, sh));
    m += kCompaction.count[mask];
  }
  return ClassifyTail(cls, src, j, n, dst, m);
}

// The classifier's rule in registers, for 16 bytes (or 32, the same in each half) a step.
struct NibbleRule16 {
  __m128i hi, lo, k0f, mask, value, skip, e0, c0, e1, c1;
};
struct NibbleRule32 {
  __m256i hi, lo, k0f, mask, value, skip, e0, c0, e1, c1;
};

// The rule on x, 16 bytes (P _mm_, W si128) or 32 (P _mm256_, W si256), written once for both
// as the body of a function of r and x: the nibbles' entries ORed, bytes that are no data set to
// the skip class, then the two bytes given outright.
#define TORVANE_SUDOKU_NIBBLE_CLASSES(P, W)                                               \
  auto v = P##or_##W(P##shuffle_epi8(r.hi, P##and_##W(P##srli_epi16(x, 4), r.k0f)),       \
                     P##shuffle_epi8(r.lo, P##and_##W(x, r.k0f)));                        \
  v = P##or_##W(v, P##andnot_##W(P##cmpeq_epi8(P##and_##W(x, r.mask), r.value), r.skip)); \
  auto q = P##cmpeq_epi8(x, r.e0);                                                        \
  v = P##or_##W(P##andnot_##W(q, v), P##and_##W(q, r.c0));                                \
  q = P##cmpeq_epi8(x, r.e1);                                                             \
  return P##or_##W(P##andnot_##W(q, v), P##and_##W(q, r.c1))

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i Classes16(const NibbleRule16& r,
                                                                      __m128i x) {
  TORVANE_SUDOKU_NIBBLE_CLASSES(_mm_, si128);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Classes32(const NibbleRule32& r,
                                                                     __m256i x) {
  TORVANE_SUDOKU_NIBBLE_CLASSES(_mm256_, si256);
}
#undef TORVANE_SUDOKU_NIBBLE_CLASSES

[[gnu::target("ssse3")]] NibbleRule16 Rule16(const ByteClassifier& c) {
  auto b = [](uint8_t x) { return _mm_set1_epi8(static_cast<char>(x)); };
  return {_mm_load_si128(reinterpret_cast<const __m128i*>(c.hi.data())),
          _mm_load_si128(reinterpret_cast<const __m128i*>(c.lo.data())),
          b(0x0F),
          b(c.mask),
          b(c.value),
          b(kSkipClass),
          b(c.ex_byte[0]),
          b(c.ex_class[0]),
          b(c.ex_byte[1]),
          b(c.ex_class[1])};
}

[[gnu::target("ssse3")]] size_t ClassifyNibblesSSSE3(const ByteClassifier& c, const uint8_t* src,
                                                     size_t n, uint8_t* dst) {
  const NibbleRule16 r = Rule16(c);
  size_t m = 0, j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m128i v = Classes16(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j)));
    m = Compact16(v, static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, r.skip))), dst, m);
  }
  return ClassifyTail(c.cls.data(), src, j, n, dst, m);
}

[[gnu::target("avx2")]] size_t ClassifyNibblesAVX2(const ByteClassifier& c, const uint8_t* src,
                                                   size_t n, uint8_t* dst) {
  const NibbleRule16 r16 = Rule16(c);
  const NibbleRule32 r{
      _mm256_broadcastsi128_si256(r16.hi),    _mm256_broadcastsi128_si256(r16.lo),
      _mm256_broadcastsi128_si256(r16.k0f),   _mm256_broadcastsi128_si256(r16.mask),
      _mm256_broadcastsi128_si256(r16.value), _mm256_broadcastsi128_si256(r16.skip),
      _mm256_broadcastsi128_si256(r16.e0),    _mm256_broadcastsi128_si256(r16.c0),
      _mm256_broadcastsi128_si256(r16.e1),    _mm256_broadcastsi128_si256(r16.c1)};
  size_t m = 0, j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m256i v = Classes32(r, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + j)));
    const auto pad = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, r.skip)));
    if (pad == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + m), v);
      m += 32;
      continue;
    }
    m = Compact16(_mm256_castsi256_si128(v), pad & 0xFFFF, dst, m);
    m = Compact16(_mm256_extracti128_si256(v, 1), pad >> 16, dst, m);
  }
  for (; j + 16 <= n; j += 16) {
    const __m128i v = Classes16(r16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j)));
    m = Compact16(v, static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, r16.skip))), dst, m);
  }
  return ClassifyTail(c.cls.data(), src, j, n, dst, m);
}

// Interleavings of eight padding bytes and eight groups ([pad, group] pairs in one 16-byte
// word): for each mask of the paddings that go out, the positions of the bytes kept, in order.
struct Interleave {
  alignas(16) uint8_t keep[256][16] = {};
  uint8_t count[256] = {};
};
constexpr Interleave MakeInterleave() {
  Interleave t;
  for (int mask = 0; mask < 256; mask++) {
    int n = 0;
    for (int j = 0; j < 8; j++) {
      if (mask >> j & 1) t.keep[mask][n++] = static_cast<uint8_t>(2 * j);
      t.keep[mask][n++] = static_cast<uint8_t>(2 * j + 1);
    }
    t.count[mask] = static_cast<uint8_t>(n);
    for (int b = n; b < 16; b++) t.keep[mask][b] = 0x80;
  }
  return t;
}
constexpr Interleave kInterleave = MakeInterleave();

// A pool of at most 64 bytes as four aligned 16-byte quarters, zeros past its end.
struct Pool64 {
  Pool64(const uint8_t* pool, size_t n) { std::memcpy(b, pool, std::min<size_t>(n, 64)); }
  alignas(16) uint8_t b[64] = {};
};

// The body of a lookup of x in the quarters t[0, N) (P _mm_, W si128 for 16 bytes; P _mm256_,
// W si256 for 32, the same table in each lane).
#define TORVANE_SUDOKU_LOOKUP64(P, W, N)                           \
  const auto k16 = P##set1_epi8(16), k70 = P##set1_epi8(0x70);     \
  auto r = P##shuffle_epi8(t[0], P##adds_epu8(x, k70));            \
  for (int q = 1; q < (N); q++) {                                  \
    x = P##sub_epi8(x, k16);                                       \
    r = P##or_##W(r, P##shuffle_epi8(t[q], P##adds_epu8(x, k70))); \
  }                                                                \
  return r

// Sixteen bytes looked up in a 64-byte table (four 16-byte quarters): each quarter's shuffle
// sees the index less its start, pushed by a saturating add past 0x7F (a zero lane) when it
// falls outside the quarter.
template <int Quarters = 4>
[[gnu::target("ssse3")]] inline __m128i Lookup64(const __m128i t[4], __m128i x) {
  // Indexes within the first quarter need no push.
  if constexpr (Quarters == 1) return _mm_shuffle_epi8(t[0], x);
  TORVANE_SUDOKU_LOOKUP64(_mm_, si128, Quarters);
}

// Four 3-byte blocks a step: the twelve bytes cut into sixteen groups of 6 bits (first group in
// the first lane), their wire bytes and the sixteen slots' pool bytes looked up sixteen at a
// time, the slots' decisions taken four at a time from the eight draws, each [padding, group]
// pair interleaved, and the paddings that do not go out closed up by one shuffle a half; each
// half is stored as one 16-byte word. The pool has at most 64 bytes.
[[gnu::target("ssse3")]] uint8_t* PackPaddedQuadsSSSE3(uint8_t* o, const uint8_t* p, size_t quads,
                                                       const uint8_t* enc, const uint8_t* pool,
                                                       PaddingDraws& d) {
  const Pool64 pool64(pool, d.PoolSize());
  __m128i enct[4], poolt[4];
  for (int q = 0; q < 4; q++) {
    enct[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc + 16 * q));
    poolt[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(pool64.b + 16 * q));
  }
  // The threshold is at most 2^16 and the upper halves below it, so signed compares hold.
  const __m128i t16 = _mm_set1_epi32(static_cast<int>(d.Threshold16()));
  // The pool index (low 16 bits × pool size) >> 16 is the high half of a 16-bit product; the
  // upper half of each lane is multiplied by 0.
  const __m128i size = _mm_set1_epi32(static_cast<int>(d.PoolSize()));
  // Bytes 0 1 2 as the 16-bit lanes 0·1 and 1·2, for the 6-bit groups' shifts.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i hi_mask = _mm_set1_epi32(0x0FC0FC00), lo_mask = _mm_set1_epi32(0x003F03F0);
  const __m128i hi_mul = _mm_set1_epi32(0x04000040), lo_mul = _mm_set1_epi32(0x01000010);
  auto pads4 = [&t16](__m128i r) {
    return static_cast<unsigned>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(_mm_srli_epi32(r, 16), t16))));
  };
  for (size_t k = 0; k < quads; k++, p += 12) {
    uint64_t in8;
    uint32_t in4;
    std::memcpy(&in8, p, 8);
    std::memcpy(&in4, p + 8, 4);
    const __m128i in = _mm_shuffle_epi8(
        _mm_set_epi64x(static_cast<long long>(in4), static_cast<long long>(in8)), spread);
    const __m128i g6 = _mm_or_si128(_mm_mulhi_epu16(_mm_and_si128(in, hi_mask), hi_mul),
                                    _mm_mullo_epi16(_mm_and_si128(in, lo_mask), lo_mul));
    const __m128i groups = Lookup64(enct, g6);
    __m128i r[4];
    for (auto& x : r) {
      const uint64_t a = d.Next(), b = d.Next();
      x = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
    }
    const unsigned pads = pads4(r[0]) | pads4(r[1]) << 4 | pads4(r[2]) << 8 | pads4(r[3]) << 12;
    const __m128i idx =
        _mm_packus_epi16(_mm_packs_epi32(_mm_mulhi_epu16(r[0], size), _mm_mulhi_epu16(r[1], size)),
                         _mm_packs_epi32(_mm_mulhi_epu16(r[2], size), _mm_mulhi_epu16(r[3], size)));
    const __m128i padb = Lookup64(poolt, idx);
    const unsigned m0 = pads & 0xFF, m1 = pads >> 8;
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(o),
        _mm_shuffle_epi8(_mm_unpacklo_epi8(padb, groups),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.keep[m0]))));
    o += kInterleave.count[m0];
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(o),
        _mm_shuffle_epi8(_mm_unpackhi_epi8(padb, groups),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.keep[m1]))));
    o += kInterleave.count[m1];
  }
  return o;
}

[[gnu::target("avx2")]] inline __m256i Lookup64x2(const __m256i t[4], __m256i x) {
  TORVANE_SUDOKU_LOOKUP64(_mm256_, si256, 4);
}
#undef TORVANE_SUDOKU_LOOKUP64

// The same two steps at once, one in each 16-byte lane (the first step's twelve bytes and
// eight draws in the low lane): the groups, the lookups and the decisions 32 at a time, the
// four halves closed up and stored as above.
[[gnu::target("avx2")]] uint8_t* PackPaddedOctetsAVX2(uint8_t* o, const uint8_t* p, size_t octets,
                                                      const uint8_t* enc, const uint8_t* pool,
                                                      PaddingDraws& d) {
  const Pool64 pool64(pool, d.PoolSize());
  __m256i enct[4], poolt[4];
  for (int q = 0; q < 4; q++) {
    enct[q] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc + 16 * q)));
    poolt[q] = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(pool64.b + 16 * q)));
  }
  const __m256i t16 = _mm256_set1_epi32(static_cast<int>(d.Threshold16()));
  const __m256i size = _mm256_set1_epi32(static_cast<int>(d.PoolSize()));
  const __m256i spread =
      _mm256_broadcastsi128_si256(_mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i hi_mask = _mm256_set1_epi32(0x0FC0FC00), lo_mask = _mm256_set1_epi32(0x003F03F0);
  const __m256i hi_mul = _mm256_set1_epi32(0x04000040), lo_mul = _mm256_set1_epi32(0x01000010);
  auto twelve = [](const uint8_t* b) {
    uint64_t in8;
    uint32_t in4;
    std::memcpy(&in8, b, 8);
    std::memcpy(&in4, b + 8, 4);
    return std::pair<long long, long long>{static_cast<long long>(in8),
                                           static_cast<long long>(in4)};
  };
  for (size_t k = 0; k < octets; k++, p += 24) {
    const auto [a8, a4] = twelve(p);
    const auto [b8, b4] = twelve(p + 12);
    const __m256i in = _mm256_shuffle_epi8(_mm256_set_epi64x(b4, b8, a4, a8), spread);
    const __m256i g6 = _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(in, hi_mask), hi_mul),
                                       _mm256_mullo_epi16(_mm256_and_si256(in, lo_mask), lo_mul));
    const __m256i groups = Lookup64x2(enct, g6);
    uint64_t r[16];
    for (auto& x : r) x = d.Next();
    __m256i x[4];
    unsigned pads_a = 0, pads_b = 0;
    for (int j = 0; j < 4; j++) {
      x[j] = _mm256_set_epi64x(
          static_cast<long long>(r[9 + 2 * j]), static_cast<long long>(r[8 + 2 * j]),
          static_cast<long long>(r[1 + 2 * j]), static_cast<long long>(r[2 * j]));
      const auto m = static_cast<unsigned>(_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_cmpgt_epi32(t16, _mm256_srli_epi32(x[j], 16)))));
      pads_a |= (m & 0xF) << (4 * j);
      pads_b |= (m >> 4) << (4 * j);
    }
    const __m256i idx = _mm256_packus_epi16(
        _mm256_packs_epi32(_mm256_mulhi_epu16(x[0], size), _mm256_mulhi_epu16(x[1], size)),
        _mm256_packs_epi32(_mm256_mulhi_epu16(x[2], size), _mm256_mulhi_epu16(x[3], size)));
    const __m256i padb = Lookup64x2(poolt, idx);
    const __m256i lo = _mm256_unpacklo_epi8(padb, groups), hi = _mm256_unpackhi_epi8(padb, groups);
    const __m128i halves[4] = {_mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi),
                               _mm256_extracti128_si256(lo, 1), _mm256_extracti128_si256(hi, 1)};
    const unsigned masks[4] = {pads_a & 0xFF, pads_a >> 8, pads_b & 0xFF, pads_b >> 8};
    for (int h = 0; h < 4; h++) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                       _mm_shuffle_epi8(halves[h], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                       kInterleave.keep[masks[h]]))));
      o += kInterleave.count[masks[h]];
    }
  }
  return o;
}

// The shapes of one classic byte with padding: five optional paddings s0..s4 around its four
// group bytes, s0 s1 g0 s2 g1 s3 g2 s4 g3, from a word holding s0..s3 in lanes 0-3, g0..g3 in
// lanes 4-7 and s4 in lane 8: for each mask of the paddings that go out, the lanes in order.
struct ClassicShape {
  alignas(16) uint8_t keep[32][16] = {};
  uint8_t count[32] = {};
};
constexpr ClassicShape MakeClassicShape() {
  ClassicShape t;
  constexpr uint8_t pad_lane[5] = {0, 1, 2, 3, 8}, group_lane[4] = {4, 5, 6, 7};
  for (int mask = 0; mask < 32; mask++) {
    int n = 0;
    for (int j = 0; j < 5; j++) {
      if (mask >> j & 1) t.keep[mask][n++] = pad_lane[j];
      if (j > 0) t.keep[mask][n++] = group_lane[j - 1];
    }
    t.count[mask] = static_cast<uint8_t>(n);
    for (int b = n; b < 16; b++) t.keep[mask][b] = 0x80;
  }
  return t;
}
constexpr ClassicShape kClassicShape = MakeClassicShape();

// One byte's shape stored at out; the cursor after it.
[[gnu::target("ssse3"), gnu::always_inline]] inline uint8_t* ClassicByteShape(uint8_t* out,
                                                                              __m128i src,
                                                                              unsigned mask) {
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(out),
      _mm_shuffle_epi8(src,
                       _mm_load_si128(reinterpret_cast<const __m128i*>(kClassicShape.keep[mask]))));
  return out + kClassicShape.count[mask];
}

// Four classic bytes with padding a step, with the draws of the one-byte form in its order
// (three a byte: the first five halves its paddings, the last its group): the groups encoded one
// by one, the twenty paddings' decisions and pool bytes taken four at a time, each byte's shape
// put together by one shuffle and stored as one 16-byte word. The pool has at most 64 bytes.
// Returns the cursor after the bytes; it may write up to 16 bytes past it.
template <int Quarters>
[[gnu::target("ssse3")]] uint8_t* EncodeClassicPaddedSSSE3(uint8_t* o, const uint8_t* p,
                                                           size_t quads,
                                                           const Table::GroupEncoder& enc,
                                                           const uint8_t* pool, PaddingDraws& d) {
  const Pool64 pool64(pool, d.PoolSize());
  __m128i poolt[4];
  for (int q = 0; q < 4; q++)
    poolt[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(pool64.b + 16 * q));
  const __m128i t16 = _mm_set1_epi32(static_cast<int>(d.Threshold16()));
  const __m128i size = _mm_set1_epi32(static_cast<int>(d.PoolSize()));
  auto pads4 = [&t16](__m128i r) {
    return static_cast<unsigned>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(_mm_srli_epi32(r, 16), t16))));
  };
  for (size_t k = 0; k < quads; k++, p += 4) {
    // Built from registers and loads: a word read back from smaller stores would wait on them.
    // Each byte's group: its cells put in the drawn order by one shuffle, and their wire bytes
    // looked up in the grid's 16 by another.
    __m128i a[4], g4[4];
    int e[4];
    for (int b = 0; b < 4; b++) {
      const uint64_t r0 = d.Next(), r1 = d.Next(), r2 = d.Next();
      a[b] = _mm_set_epi64x(static_cast<long long>(r1), static_cast<long long>(r0));
      e[b] = static_cast<int>(static_cast<uint32_t>(r2));
      const Table::GroupEncoder::Pick pick = enc.PickOf(p[b], static_cast<uint32_t>(r2 >> 32));
      uint32_t cells, order;
      std::memcpy(&cells, pick.cells, 4);
      std::memcpy(&order, pick.order, 4);
      const __m128i ordered = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(cells)),
                                               _mm_cvtsi32_si128(static_cast<int>(order)));
      g4[b] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pick.wire)), ordered);
    }
    const __m128i ev = _mm_set_epi32(e[3], e[2], e[1], e[0]);
    const __m128i idx =
        _mm_packus_epi16(_mm_packs_epi32(_mm_mulhi_epu16(a[0], size), _mm_mulhi_epu16(a[1], size)),
                         _mm_packs_epi32(_mm_mulhi_epu16(a[2], size), _mm_mulhi_epu16(a[3], size)));
    const __m128i eidx = _mm_packus_epi16(
        _mm_packs_epi32(_mm_mulhi_epu16(ev, size), _mm_setzero_si128()), _mm_setzero_si128());
    const __m128i pads = Lookup64<Quarters>(poolt, idx), last = Lookup64<Quarters>(poolt, eidx);
    const __m128i g =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(g4[0], g4[1]), _mm_unpacklo_epi32(g4[2], g4[3]));
    const unsigned em = pads4(ev);
    const __m128i lo = _mm_unpacklo_epi32(pads, g), hi = _mm_unpackhi_epi32(pads, g);
    o = ClassicByteShape(o, _mm_unpacklo_epi64(lo, last), pads4(a[0]) | (em & 1) << 4);
    o = ClassicByteShape(o, _mm_unpackhi_epi64(lo, _mm_slli_si128(last, 7)),
                         pads4(a[1]) | (em & 2) << 3);
    o = ClassicByteShape(o, _mm_unpacklo_epi64(hi, _mm_srli_si128(last, 2)),
                         pads4(a[2]) | (em & 4) << 2);
    o = ClassicByteShape(o, _mm_unpackhi_epi64(hi, _mm_slli_si128(last, 5)),
                         pads4(a[3]) | (em & 8) << 1);
  }
  return o;
}

#endif

uint64_t PercentToThreshold(int p) { return static_cast<uint64_t>(p) * (uint64_t{1} << 31) / 50; }

// A write whose encoding did not go out whole reports no byte taken: which input bytes made it
// to the wire cannot be told from the encoded count, and the stream is broken anyway.
IoResult Written(std::span<const uint8_t> p, Error err) {
  if (err) return {0, std::move(err)};
  return {p.size(), {}};
}

// Decodes the groups of hints at hb, one byte each at out (which may be hb itself: a group's
// byte lands before its hints); returns a value above 255 when one was no group. Apart from the
// reading loop, so that the few values it needs stay in registers.
template <bool kBitCounts>
[[gnu::always_inline]] inline uint32_t DecodeGroupsWith(const Table::GroupDecoder dec,
                                                        const uint8_t* hb, size_t groups,
                                                        uint8_t* out) {
  uint32_t bad = 0;
  for (size_t g = 0; g < groups; g++, hb += 4) {
    const uint32_t b = dec.Decode<kBitCounts>(hb[0], hb[1], hb[2], hb[3]);
    out[g] = static_cast<uint8_t>(b);
    bad |= b;
  }
  return bad;
}

[[gnu::noinline]] uint32_t DecodeGroupsPortable(const Table::GroupDecoder dec, const uint8_t* hb,
                                                size_t groups, uint8_t* out) {
  return DecodeGroupsWith<false>(dec, hb, groups, out);
}

#ifdef TORVANE_SUDOKU_SSSE3
[[gnu::noinline, gnu::target("popcnt,bmi")]] uint32_t DecodeGroupsBitCounts(
    const Table::GroupDecoder dec, const uint8_t* hb, size_t groups, uint8_t* out) {
  return DecodeGroupsWith<true>(dec, hb, groups, out);
}

bool HaveBitCounts() {
  static const bool have =
      (__builtin_cpu_init(), __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi"));
  return have;
}
#endif

uint32_t DecodeGroups(const Table::GroupDecoder dec, const uint8_t* hb, size_t groups,
                      uint8_t* out) {
#ifdef TORVANE_SUDOKU_SSSE3
  if (HaveBitCounts() && CodecVectorLevel() >= VectorLevel::kAVX2)
    return DecodeGroupsBitCounts(dec, hb, groups, out);
#endif
  return DecodeGroupsPortable(dec, hb, groups, out);
}

// Packed classes being turned into bytes: v[k, m) still to go, the bits held, and whether a
// byte of no group was met (which stops the decoding).
struct PackedGroups {
  const uint8_t* v;
  size_t k;
  size_t m;
  uint64_t bits;
  int bit_count;
  bool bad = false;
};

// The classes of a packed conn that stand for no group.
constexpr uint8_t kPackedMarker = 64;

#ifdef TORVANE_SUDOKU_SSSE3
// Sixteen groups of data (no marker or byte of no group among them) make twelve bytes, while out
// has room for sixteen: pairs of groups joined by one multiply-add, pairs of pairs by another,
// the three bytes of each 32-bit lane put in order by a shuffle.
[[gnu::target("ssse3")]] void JoinGroupsSSSE3(const uint8_t* v, size_t& k_io, size_t m,
                                              uint8_t* out, size_t& i_io, size_t cap) {
  size_t k = k_io, i = i_io;
  const __m128i pairs = _mm_set1_epi32(0x01400140), quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  while (k + 16 <= m && i + 16 <= cap) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
    if (_mm_movemask_epi8(_mm_or_si128(c, _mm_slli_epi16(c, 1))) != 0) break;
    const __m128i w = _mm_madd_epi16(_mm_maddubs_epi16(c, pairs), quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(w, order));
    i += 12;
    k += 16;
  }
  k_io = k;
  i_io = i;
}
#endif

// Decodes classes of g into out[0, cap) until out is full, the classes end or one is of no
// group; returns the bytes placed. A class that would complete a byte is left for the next
// call when out is full.
size_t DecodePackedGroups(PackedGroups& g, uint8_t* out, size_t cap) {
  const uint8_t* const v = g.v;
  const size_t m = g.m;
  // The bit buffer in locals: stores through the byte pointers below could alias it.
  size_t k = g.k, i = 0;
  uint64_t bits = g.bits;
  int bit_count = g.bit_count;
  [[maybe_unused]] const bool ssse3 = HaveSSSE3();
  while (k < m) {
    // Four groups of data make three bytes while no bits are held.
    if (bit_count == 0) {
#ifdef TORVANE_SUDOKU_SSSE3
      if (ssse3) JoinGroupsSSSE3(v, k, m, out, i, cap);
#endif
      if constexpr (kLittleEndian) {
        // Eight groups (one word, none a marker or a byte of no group) make six bytes, stored
        // as one word while out has room for eight.
        while (k + 8 <= m && i + 8 <= cap) {
          uint64_t w;
          std::memcpy(&w, v + k, 8);
          if (w & 0xC0C0C0C0C0C0C0C0ull) break;
          const uint64_t be = __builtin_bswap64(JoinGroups(w) << 16);
          std::memcpy(out + i, &be, 8);
          i += 6;
          k += 8;
        }
      }
      while (k + 4 <= m && i + 3 <= cap) {
        const uint8_t c0 = v[k], c1 = v[k + 1], c2 = v[k + 2], c3 = v[k + 3];
        if ((c0 | c1 | c2 | c3) >= 64) break;
        const uint32_t x = static_cast<uint32_t>(c0) << 18 | static_cast<uint32_t>(c1) << 12 |
                           static_cast<uint32_t>(c2) << 6 | c3;
        out[i] = static_cast<uint8_t>(x >> 16);
        out[i + 1] = static_cast<uint8_t>(x >> 8);
        out[i + 2] = static_cast<uint8_t>(x);
        i += 3;
        k += 4;
      }
      if (k == m) break;
    }
    const uint8_t c = v[k];
    if (c < 64) {
      if (bit_count >= 2) {
        if (i == cap) break;
        bits = bits << 6 | c;
        bit_count -= 2;
        out[i++] = static_cast<uint8_t>(bits >> bit_count);
        bits &= (uint64_t{1} << bit_count) - 1;
      } else {
        bits = bits << 6 | c;
        bit_count += 6;
      }
    } else if (c == kPackedMarker) {
      bits = 0;
      bit_count = 0;
    } else {
      g.bad = true;
      break;
    }
    k++;
  }
  g.k = k;
  g.bits = bits;
  g.bit_count = bit_count;
  return i;
}

Error HalfCloseWrite(const net::ConnPtr& inner) {
  if (inner && inner->CanCloseWrite()) return inner->CloseWrite();
  return {};
}

}  // namespace

VectorLevel CodecVectorLevel() {
  return std::min(ProcessorLevel(),
                  static_cast<VectorLevel>(vector_limit.load(std::memory_order_relaxed)));
}

void LimitCodecVectorLevel(VectorLevel most) {
  vector_limit.store(static_cast<int>(most), std::memory_order_relaxed);
}

ByteClassifier ByteClassifier::Make(const std::array<uint8_t, 256>& classes, uint8_t mask,
                                    uint8_t value) {
  ByteClassifier c;
  c.cls = classes;
  c.mask = mask;
  c.value = value;
  // Each nibble's entry: what every data byte with that nibble has in common.
  c.hi.fill(kSkip);
  c.lo.fill(kSkip);
  for (int b = 0; b < 256; b++) {
    if ((b & mask) != value || classes[b] == kSkip) continue;
    c.hi[b >> 4] &= classes[b];
    c.lo[b & 15] &= classes[b];
  }
  // Every byte the rule gets wrong must be one of the two given outright.
  for (int b = 0; b < 256; b++) {
    const uint8_t rule = (b & mask) == value ? (c.hi[b >> 4] | c.lo[b & 15]) : kSkip;
    if (rule == classes[b]) continue;
    if (c.exceptions == 2) return c;
    c.ex_byte[c.exceptions] = static_cast<uint8_t>(b);
    c.ex_class[c.exceptions] = classes[b];
    c.exceptions++;
  }
  // Unused places repeat byte 0's own class, so that applying them changes nothing.
  for (int e = c.exceptions; e < 2; e++) {
    c.ex_byte[e] = c.ex_byte[0];
    c.ex_class[e] = c.exceptions ? c.ex_class[0] : classes[0];
  }
  c.nibbles = true;
  return c;
}

size_t ClassifyBytes(const ByteClassifier& c, const uint8_t* src, size_t n, uint8_t* dst) {
#ifdef TORVANE_SUDOKU_SSSE3
  const VectorLevel level = CodecVectorLevel();
  if (c.nibbles && level >= VectorLevel::kAVX2) return ClassifyNibblesAVX2(c, src, n, dst);
  if (c.nibbles && level >= VectorLevel::kSSSE3) return ClassifyNibblesSSSE3(c, src, n, dst);
  if (level >= VectorLevel::kSSSE3) return ClassifyLookupSSSE3(c.cls.data(), src, n, dst);
#endif
  return ClassifyPortable(c.cls.data(), src, n, dst);
}

SudokuRand::SudokuRand() {
  uint8_t b[8];
  uint64_t seed = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (uint8_t x : b) seed = seed << 8 | x;
  } else {
    seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                 std::chrono::nanoseconds(1));
  }
  state_ = seed ? seed : 0x9E3779B97F4A7C15ull;
}

uint64_t PickPaddingThreshold(SudokuRand& rng, int min_percent, int max_percent) {
  int lo = std::clamp(min_percent, 0, 100);
  int hi = std::clamp(std::max(max_percent, lo), 0, 100);
  uint64_t l = PercentToThreshold(lo), h = PercentToThreshold(hi);
  if (l >= h) return l;
  return l + ((static_cast<uint64_t>(rng.Uint32()) * (h - l)) >> 32);
}

size_t EncodeSudokuPayload(std::vector<uint8_t>& buf, const Table& table, SudokuRand& rng,
                           uint64_t t, std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  const Table::GroupEncoder enc = table.Encoder();
  const auto& pool = table.PaddingPool();
  PaddingDraws d(rng, t, static_cast<uint32_t>(pool.size()));
  // At most 9 wire bytes a byte (a padding before the group and before each of its cells), and
  // the last padding.
  // The wide form stores 16 bytes at its cursor.
  const size_t most = d.Pads() ? 9 * p.size() + 1 + 16 : 4 * p.size();
  if (buf.size() < most) buf.resize(most);
  uint8_t* const start = buf.data();
  uint8_t* out = start;
  if (!d.Pads()) {
    size_t i = 0;
    for (; i + 2 <= p.size(); i += 2, out += 8) {
      const uint64_t r = d.Next();
      enc.Encode(out, p[i], static_cast<uint32_t>(r));
      enc.Encode(out + 4, p[i + 1], static_cast<uint32_t>(r >> 32));
    }
    if (i < p.size()) enc.Encode(out, p[i], static_cast<uint32_t>(d.Next()));
    return 4 * p.size();
  }
  const uint8_t* pl = pool.data();
  size_t done = 0;
#ifdef TORVANE_SUDOKU_SSSE3
  if (HaveSSSE3() && pool.size() <= 64) {
    // The pool's bytes looked up in as few 16-byte quarters as hold them.
    const size_t quads = p.size() / 4;
    if (pool.size() <= 16)
      out = EncodeClassicPaddedSSSE3<1>(out, p.data(), quads, enc, pl, d);
    else if (pool.size() <= 32)
      out = EncodeClassicPaddedSSSE3<2>(out, p.data(), quads, enc, pl, d);
    else
      out = EncodeClassicPaddedSSSE3<4>(out, p.data(), quads, enc, pl, d);
    done = quads * 4;
  }
#endif
  for (uint8_t b : p.subspan(done)) {
    const uint64_t r0 = d.Next(), r1 = d.Next(), r2 = d.Next();
    uint8_t group[4];
    enc.Encode(group, b, static_cast<uint32_t>(r2 >> 32));
    out = d.Slot(out, static_cast<uint32_t>(r0), pl);
    out = d.Slot(out, static_cast<uint32_t>(r0 >> 32), pl);
    *out++ = group[0];
    out = d.Slot(out, static_cast<uint32_t>(r1), pl);
    *out++ = group[1];
    out = d.Slot(out, static_cast<uint32_t>(r1 >> 32), pl);
    *out++ = group[2];
    out = d.Slot(out, static_cast<uint32_t>(r2), pl);
    *out++ = group[3];
  }
  out = d.Slot(out, static_cast<uint32_t>(d.Next()), pl);
  return static_cast<size_t>(out - start);
}

size_t PendingBuffer::Take(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), data_.size() - off_);
  std::copy_n(data_.begin() + static_cast<ptrdiff_t>(off_), n, p.begin());
  off_ += n;
  if (off_ == data_.size()) {
    data_.clear();
    off_ = 0;
  }
  return n;
}

void PendingBuffer::Append(std::span<const uint8_t> b) {
  if (b.empty()) return;
  if (off_ > 0 && data_.size() + b.size() > data_.capacity()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  data_.insert(data_.end(), b.begin(), b.end());
}

uint8_t* PendingBuffer::Extend(size_t n) {
  if (off_ > 0 && data_.size() + n > data_.capacity()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  const size_t at = data_.size();
  data_.resize(at + n);
  return data_.data() + at;
}

Error WriteFull(net::Conn& conn, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto r = conn.Write(b);
    if (r.err) return r.err;
    if (r.n == 0) return errors::ShortWrite;
    b = b.subspan(r.n);
  }
  return {};
}

// --- classic ---

Conn::Conn(net::ConnPtr inner, TablePtr table, int padding_min, int padding_max, bool record,
           std::vector<uint8_t> ahead)
    : ConnWrapper(std::move(inner)),
      table_(std::move(table)),
      ahead_(std::move(ahead)),
      raw_(kClassicRawBuf + kHeld),
      threshold_(PickPaddingThreshold(rng_, padding_min, padding_max)) {
  write_buf_.reserve(4096);
  if (table_)
    hints_ = ByteClassifier::Make(table_->HintOfByte(), table_->Layout().hint_mask,
                                  table_->Layout().hint_value);
  if (record) recording_ = true;
}

Error Conn::CloseWrite() { return HalfCloseWrite(inner_); }

void Conn::StopRecording() {
  std::lock_guard lock(record_mu_);
  recording_ = false;
  recorder_ = {};
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() {
  std::lock_guard lock(record_mu_);
  std::vector<uint8_t> out = recorder_;
  out.insert(out.end(), ahead_.begin() + static_cast<ptrdiff_t>(ahead_off_), ahead_.end());
  return out;
}

size_t Conn::ReadRawLimited(size_t limit, Error& err) {
  uint8_t* dst = raw_.data() + kHeld;
  if (ahead_off_ < ahead_.size()) {
    size_t n = std::min(limit, ahead_.size() - ahead_off_);
    std::copy_n(ahead_.begin() + static_cast<ptrdiff_t>(ahead_off_), n, dst);
    ahead_off_ += n;
    if (ahead_off_ == ahead_.size()) {
      ahead_.clear();
      ahead_off_ = 0;
    }
    return n;
  }
  auto r = inner_->Read({dst, limit});
  err = r.err;
  return r.n;
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, errors::ClosedPipe};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  const Table::GroupDecoder dec = table_->Decoder();
  size_t i = 0;
  Error err;
  while (true) {
    size_t limit = std::min(raw_.size() - kHeld, (p.size() - i) * 5 + 64);
    size_t n = ReadRawLimited(limit, err);
    uint8_t* const raw = raw_.data() + kHeld;
    if (n > 0 && recording_.load(std::memory_order_acquire)) {
      std::lock_guard lock(record_mu_);
      if (recording_) recorder_.insert(recorder_.end(), raw, raw + n);
    }
    // The hints, padding left out, gathered in place: those held from the last read just
    // before the new ones (the buffer keeps room for them), then the new bytes' hints, so that
    // groups decode in a loop without a branch on every byte, over memory the read has just
    // brought into the cache.
    uint8_t* hb = raw - hint_count_;
    std::copy_n(hint_buf_, hint_count_, hb);
    const size_t m = static_cast<size_t>(hint_count_) + ClassifyBytes(hints_, raw, n, raw);
    const size_t full = m & ~size_t{3};
    // Groups while the caller's buffer has room, then the rest decoded in place into the
    // pending bytes; a group of no grid is checked for once, after both.
    const size_t direct = std::min(full, (p.size() - i) * 4);
    uint32_t bad = DecodeGroups(dec, hb, direct / 4, p.data() + i);
    i += direct / 4;
    const size_t rest = (full - direct) / 4;
    bad |= DecodeGroups(dec, hb + direct, rest, hb + direct);
    if (bad > 255) return {0, ErrMapMiss};
    pending_.Append({hb + direct, rest});
    hint_count_ = static_cast<int>(m - full);
    std::copy_n(hb + full, hint_count_, hint_buf_);
    if (err) break;
    if (i > 0) return {i, {}};
  }
  if (i > 0) return {i, {}};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  return {0, err};
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, errors::ClosedPipe};
  std::lock_guard lock(write_mu_);
  const size_t n = EncodeSudokuPayload(write_buf_, *table_, rng_, threshold_, p);
  return Written(p, WriteFull(*inner_, std::span(write_buf_).first(n)));
}

uint8_t* PackPaddedBlocks(uint8_t* o, const uint8_t* p, size_t blocks, const uint8_t* enc,
                          const uint8_t* pool, PaddingDraws& d, bool wide) {
  size_t k = 0;
#ifdef TORVANE_SUDOKU_SSSE3
  if (wide && d.PoolSize() <= 64) {
    if (CodecVectorLevel() >= VectorLevel::kAVX2) {
      o = PackPaddedOctetsAVX2(o, p, blocks / 8, enc, pool, d);
      k = blocks / 8 * 8;
      p += 3 * k;
    }
    o = PackPaddedQuadsSSSE3(o, p, (blocks - k) / 4, enc, pool, d);
    const size_t quads = (blocks - k) / 4 * 4;
    k += quads;
    p += 3 * quads;
  }
#else
  (void)wide;
#endif
  for (; k < blocks; k++, p += 3) {
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    const uint64_t r0 = d.Next(), r1 = d.Next();
    o = d.Slot(o, static_cast<uint32_t>(r0), pool);
    *o++ = enc[(v >> 18) & 63];
    o = d.Slot(o, static_cast<uint32_t>(r0 >> 32), pool);
    *o++ = enc[(v >> 12) & 63];
    o = d.Slot(o, static_cast<uint32_t>(r1), pool);
    *o++ = enc[(v >> 6) & 63];
    o = d.Slot(o, static_cast<uint32_t>(r1 >> 32), pool);
    *o++ = enc[v & 63];
  }
  return o;
}

// --- packed ---

PackedConn::PackedConn(net::ConnPtr inner, TablePtr table, int padding_min, int padding_max)
    : ConnWrapper(std::move(inner)),
      table_(std::move(table)),
      raw_(kPackedRawBuf),
      threshold_(PickPaddingThreshold(rng_, padding_min, padding_max)),
      pad_marker_(table_ ? table_->Layout().pad_marker : 0) {
  write_buf_.reserve(4096);
  if (table_) {
    for (uint8_t b : table_->PaddingPool())
      if (b != pad_marker_) pad_pool_.push_back(b);
    const ByteLayout& l = table_->Layout();
    std::array<uint8_t, 256> classes{};
    for (int c = 0; c < 256; c++) {
      if (l.hint_table[c])
        classes[c] = l.group_valid[c] ? l.decode_group[c] : kNoGroup;
      else
        classes[c] = c == pad_marker_ ? kMarker : kSkip;
    }
    class_ = ByteClassifier::Make(classes, l.hint_mask, l.hint_value);
  }
}

Error PackedConn::CloseWrite() { return HalfCloseWrite(inner_); }

uint8_t* PackedConn::Group(uint8_t* out, uint8_t g, PaddingDraws& d) {
  out = d.Slot(out, static_cast<uint32_t>(d.Next()), pad_pool_.data());
  *out++ = table_->Layout().encode_group[g & 63];
  return out;
}

uint8_t* PackedConn::PackByte(uint8_t* out, uint8_t b, PaddingDraws& d) {
  bits_ = bits_ << 8 | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    out = Group(out, static_cast<uint8_t>(bits_ >> bit_count_), d);
  }
  bits_ &= (uint64_t{1} << bit_count_) - 1;
  return out;
}

uint8_t* PackedConn::CloseGroup(uint8_t* out, PaddingDraws& d) {
  if (bit_count_ > 0) {
    out = Group(out, static_cast<uint8_t>(bits_ << (6 - bit_count_)), d);
    bits_ = 0;
    bit_count_ = 0;
    *out++ = pad_marker_;
  }
  return d.Slot(out, static_cast<uint32_t>(d.Next()), pad_pool_.data());
}

uint8_t* PackedConn::Reserve(size_t n) {
  // Grown, never shrunk nor cleared again: writes fill it from the start.
  if (write_buf_.size() < n) write_buf_.resize(n);
  return write_buf_.data();
}

IoResult PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_ || pad_pool_.empty()) return {0, errors::ClosedPipe};
  std::lock_guard lock(write_mu_);
  // At most two paddings ahead, then 5 wire bytes a byte of the prefix (two groups with their
  // paddings and a gap), 8 for each 3 bytes of the blocks, and the closing group with its marker
  // and padding.
  uint8_t* const start = Reserve(5 * p.size() + 16);
  uint8_t* o = start;
  PaddingDraws d(rng_, threshold_, static_cast<uint32_t>(pad_pool_.size()));
  // A protected prefix: padding always present at the start, so that even short writes never
  // begin with bare data groups.
  o = PadByte(o);
  if (rng_.Intn(2) == 1) o = PadByte(o);
  const size_t prefix = std::min<size_t>(p.size(), 14);
  uint32_t gap = rng_.Intn(2) + 1;
  size_t idx = 0;
  for (; idx < prefix; idx++) {
    o = PackByte(o, p[idx], d);
    if (--gap == 0) {
      o = PadByte(o);
      gap = rng_.Intn(2) + 1;
    }
  }
  while (bit_count_ != 0 && idx < p.size()) o = PackByte(o, p[idx++], d);
  // The 3-byte blocks: at most 4 groups and 4 paddings each.
  const size_t blocks = (p.size() - idx) / 3;
  const auto& enc = table_->Layout().encode_group;
  const uint8_t* pool = pad_pool_.data();
  if (d.Pads()) {
    o = PackPaddedBlocks(o, p.data() + idx, blocks, enc.data(), pool, d, HaveSSSE3());
    idx += 3 * blocks;
  } else {
    size_t k = 0;
    if constexpr (kLittleEndian) {
      // Two blocks at a time: six bytes (read as one word) make eight groups, stored as one.
      for (; k + 2 <= blocks && idx + 8 <= p.size(); k += 2, idx += 6, o += 8) {
        uint64_t in;
        std::memcpy(&in, p.data() + idx, 8);
        const uint64_t v = __builtin_bswap64(in) >> 16;
        const uint64_t w =
            uint64_t{enc[(v >> 42) & 63]} | uint64_t{enc[(v >> 36) & 63]} << 8 |
            uint64_t{enc[(v >> 30) & 63]} << 16 | uint64_t{enc[(v >> 24) & 63]} << 24 |
            uint64_t{enc[(v >> 18) & 63]} << 32 | uint64_t{enc[(v >> 12) & 63]} << 40 |
            uint64_t{enc[(v >> 6) & 63]} << 48 | uint64_t{enc[v & 63]} << 56;
        std::memcpy(o, &w, 8);
      }
    }
    for (; k < blocks; k++, idx += 3, o += 4) {
      const uint32_t v =
          static_cast<uint32_t>(p[idx]) << 16 | static_cast<uint32_t>(p[idx + 1]) << 8 | p[idx + 2];
      o[0] = enc[(v >> 18) & 63];
      o[1] = enc[(v >> 12) & 63];
      o[2] = enc[(v >> 6) & 63];
      o[3] = enc[v & 63];
    }
  }
  for (; idx < p.size(); idx++) o = PackByte(o, p[idx], d);
  o = CloseGroup(o, d);
  return Written(p, WriteFull(*inner_, {start, static_cast<size_t>(o - start)}));
}

Error PackedConn::Flush() {
  if (!inner_ || !table_ || pad_pool_.empty()) return errors::ClosedPipe;
  std::lock_guard lock(write_mu_);
  uint8_t* const start = Reserve(16);
  PaddingDraws d(rng_, threshold_, static_cast<uint32_t>(pad_pool_.size()));
  uint8_t* const o = CloseGroup(start, d);
  if (o == start) return {};
  return WriteFull(*inner_, {start, static_cast<size_t>(o - start)});
}

IoResult PackedConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!inner_ || !table_) return {0, errors::ClosedPipe};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  size_t i = 0;
  Error err;
  while (i == 0) {
    size_t limit = std::min(raw_.size(), (p.size() - i) * 2 + 64);
    auto r = inner_->Read({raw_.data(), limit});
    err = r.err;
    const size_t n = r.n;
    // Each wire byte's class (a group's 6 bits, the pad marker, a byte of no group, or padding
    // to skip), padding left out without a branch per byte, in place; then the groups in order.
    uint8_t* v = raw_.data();
    static_assert(kSkip == kSkipClass && kMarker == kPackedMarker);
    const size_t m = ClassifyBytes(class_, v, n, v);
    PackedGroups g{v, 0, m, read_bits_, read_bit_count_};
    i += DecodePackedGroups(g, p.data() + i, p.size() - i);
    // What does not fit the caller's buffer is decoded the same way straight into the pending
    // bytes: at most 6 bits a class.
    if (g.k < m && !g.bad) {
      const size_t most = (m - g.k) * 6 / 8 + 1;
      uint8_t* rest = pending_.Extend(most);
      pending_.Drop(most - DecodePackedGroups(g, rest, most));
    }
    read_bits_ = g.bits;
    read_bit_count_ = g.bit_count;
    if (g.bad) return {0, ErrMapMiss};
    if (err) {
      if (Is(err, errors::EOF_)) {
        read_bits_ = 0;
        read_bit_count_ = 0;
      }
      break;
    }
  }
  if (i > 0) return {i, {}};
  if (!pending_.Empty()) return {pending_.Take(p), {}};
  return {0, err};
}

// --- downlink writers ---

DownlinkWriter::DownlinkWriter(net::ConnPtr conn, TablePtr table, int padding_min, int padding_max)
    : conn_(std::move(conn)),
      table_(std::move(table)),
      threshold_(PickPaddingThreshold(rng_, padding_min, padding_max)) {
  buf_.reserve(4096);
}

IoResult DownlinkWriter::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!conn_ || !table_) return {0, errors::ClosedPipe};
  std::lock_guard lock(mu_);
  const size_t n = EncodeSudokuPayload(buf_, *table_, rng_, threshold_, p);
  return Written(p, WriteFull(*conn_, std::span(buf_).first(n)));
}

ServerDownlink NewServerDownlinkWriter(net::ConnPtr conn, TablePtr table, int padding_min,
                                       int padding_max, bool pure) {
  ServerDownlink d;
  if (pure) {
    auto w = std::make_shared<DownlinkWriter>(std::move(conn), std::move(table), padding_min,
                                              padding_max);
    d.write = [w](std::span<const uint8_t> p) { return w->Write(p); };
    return d;
  }
  auto packed =
      std::make_shared<PackedConn>(std::move(conn), std::move(table), padding_min, padding_max);
  d.write = [packed](std::span<const uint8_t> p) { return packed->Write(p); };
  d.closers.push_back([packed] { return packed->Flush(); });
  return d;
}

}  // namespace torvane::transport::sudoku
