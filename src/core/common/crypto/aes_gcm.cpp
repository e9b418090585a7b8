/*
 * Seals and opens AES-GCM messages with 12-byte nonces and 16-byte tags, encrypting and hashing in
 * a single pass over the data. New checks the processor and the key length and has ExpandKey
 * derive the round keys, the hash key and its powers, which later calls only read. Seal and Open
 * both run Crypt, whose 256-byte, 64-byte and single-block stages hand one counter and one running
 * hash from each to the next. Open then compares tags and clears its output on a mismatch. Off
 * x86-64, New returns null and the other methods are stubs.
 */
#include "core/common/crypto/aes_gcm.h"

#include <cstring>
#include <new>

#include "core/common/crypto/aes_block.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define TORVANE_GCM_VEC 1
// Code built with this attribute may use these instructions anywhere, so it must run only after
// Available has returned true. The small helpers carry it too, so that they can be inlined into
// Crypt and ExpandKey.
#define TORVANE_GCM_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,vaes,vpclmulqdq,aes,pclmul,ssse3,sse4.1")))
#endif

namespace torvane::crypto {

#if TORVANE_GCM_VEC

struct AesGcmVec::Keys {
  // Sized for the 14 rounds of a 32-byte key plus the initial key; a 16-byte key fills only rk[0]
  // to rk[10].
  __m128i rk[15];
  int rounds = 0;  // 10 or 14
  __m128i h;       // the hash key, byte-reversed as GHASH works on it here
  // Sixteen powers of h for a step of sixteen blocks: lane l of pow16[v] is h^(16 - 4v - l), so
  // block j of the step is multiplied by h^(16 - j).
  __m512i pow16[4];
};

namespace {

// GHASH works on byte-reversed blocks (so the carry-less multiply sees the bits in its order);
// the 256-bit product is shifted left by one bit and reduced modulo x^128 + x^7 + x^2 + x + 1.
TORVANE_GCM_TARGET inline __m128i ReverseMask() {
  // Reversal is its own inverse, so this one mask serves both for entering the reversed form and
  // for leaving it.
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
TORVANE_GCM_TARGET inline __m128i Reverse(__m128i x) { return _mm_shuffle_epi8(x, ReverseMask()); }

// Reduces the product lo + mid·x^64 + hi·x^128 of two byte-reversed elements.
TORVANE_GCM_TARGET inline __m128i Reduce(__m128i lo, __m128i mid, __m128i hi) {
  // The middle product straddles the two halves: its low 64 bits belong in the top of a, its high
  // 64 bits in the bottom of b.
  __m128i a = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  __m128i b = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // [b:a] <<= 1.
  __m128i ca = _mm_srli_epi32(a, 31);
  // The shift works on 32-bit lanes, so the bit each lane loses is kept here and put into the next
  // lane up.
  __m128i cb = _mm_srli_epi32(b, 31);
  a = _mm_slli_epi32(a, 1);
  b = _mm_slli_epi32(b, 1);
  // The bit leaving the top lane of a belongs in the lowest lane of b. It has to be taken before
  // ca is shifted below, which would drop it.
  const __m128i top = _mm_srli_si128(ca, 12);
  cb = _mm_slli_si128(cb, 4);
  ca = _mm_slli_si128(ca, 4);
  a = _mm_or_si128(a, ca);
  b = _mm_or_si128(_mm_or_si128(b, cb), top);
  // The low half folded into the high one.
  __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(a, 31), _mm_slli_epi32(a, 30)),
                            _mm_slli_epi32(a, 25));
  // The left shifts by 31, 30 and 25 collect the bits that the right shifts by 1, 2 and 7 lose at
  // lane borders (32 - 7 = 25). Three lanes of them move down one place through carry; the lowest
  // lane is folded into the top of a first, so that the right shifts see it.
  const __m128i carry = _mm_srli_si128(t, 4);
  a = _mm_xor_si128(a, _mm_slli_si128(t, 12));
  __m128i u = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(a, 1), _mm_srli_epi32(a, 2)),
                            _mm_srli_epi32(a, 7));
  u = _mm_xor_si128(u, carry);
  a = _mm_xor_si128(a, u);
  return _mm_xor_si128(b, a);
}

// Multiplies two byte-reversed elements from four 64-bit products. The two cross products have the
// same weight and are XORed into mid.
TORVANE_GCM_TARGET inline __m128i Mul(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid =
      _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return Reduce(lo, mid, hi);
}

// Addition in this field is XOR, and the reduction is linear, so the products of four lanes can be
// summed unreduced and reduced once afterwards.
TORVANE_GCM_TARGET inline __m128i Fold(__m512i v) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm512_extracti32x4_epi32(v, 0), _mm512_extracti32x4_epi32(v, 1)),
      _mm_xor_si128(_mm512_extracti32x4_epi32(v, 2), _mm512_extracti32x4_epi32(v, 3)));
}

// The three shift-and-XOR steps turn the words (a, b, c, d) into (a, a^b, a^b^c, a^b^c^d), the
// chained XOR of the AES key schedule; assist is then added to all four words.
TORVANE_GCM_TARGET inline __m128i ExpandStep(__m128i key, __m128i assist) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

// These are macros because the round constant must be an immediate operand of the instruction. The
// shuffle 0xff spreads the top word of the result, which is rotated, substituted and has rcon
// added.
#define TORVANE_GCM_K128(i, rcon)   \
  k.rk[i] = ExpandStep(k.rk[(i)-1], \
                       _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k.rk[(i)-1], rcon), 0xff))
#define TORVANE_GCM_K256A(i, rcon)  \
  k.rk[i] = ExpandStep(k.rk[(i)-2], \
                       _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k.rk[(i)-1], rcon), 0xff))
// Every second key of the 32-byte schedule uses substitution without rotation or round constant.
// The assist instruction leaves that in word 2, which 0xaa spreads.
#define TORVANE_GCM_K256B(i) \
  k.rk[i] =                  \
      ExpandStep(k.rk[(i)-2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k.rk[(i)-1], 0), 0xaa))

TORVANE_GCM_TARGET void ExpandKey(AesGcmVec::Keys& k, const uint8_t* key, size_t n);

// With 10 rounds this makes nine full rounds and the last one, which has no MixColumns step.
TORVANE_GCM_TARGET inline __m128i EncryptBlock(const AesGcmVec::Keys& k, __m128i x) {
  x = _mm_xor_si128(x, k.rk[0]);
  for (int r = 1; r < k.rounds; ++r) x = _mm_aesenc_si128(x, k.rk[r]);
  return _mm_aesenclast_si128(x, k.rk[k.rounds]);
}

// GHASH of data[0, n) into y, a block at a time (the associated data, and what is left after
// the wide steps), the last block padded with zeros.
TORVANE_GCM_TARGET inline __m128i HashBlocks(const AesGcmVec::Keys& k, __m128i y,
                                             const uint8_t* data, size_t n) {
  // Empty data returns y unchanged. After a padded last block, whatever is hashed next starts on a
  // fresh block.
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    y = Mul(_mm_xor_si128(y, Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)))),
            k.h);
  }
  if (i < n) {
    alignas(16) uint8_t last[16] = {};
    std::memcpy(last, data + i, n - i);
    y = Mul(_mm_xor_si128(y, Reverse(_mm_load_si128(reinterpret_cast<const __m128i*>(last)))), k.h);
  }
  return y;
}

// Counter mode from the counter block after j0 and GHASH over the ciphertext (out when sealing,
// in when opening), in one pass; returns the tag. in and out may be the same.
TORVANE_GCM_TARGET void Crypt(const AesGcmVec::Keys& k, const uint8_t nonce[12],
                              std::span<const uint8_t> aad, const uint8_t* in, size_t n,
                              std::span<const uint8_t> tail, uint8_t* out, bool seal,
                              uint8_t tag[16]) {
  alignas(16) uint8_t j0b[16];
  std::memcpy(j0b, nonce, 12);
  j0b[12] = j0b[13] = j0b[14] = 0;
  // The first counter block is the nonce followed by the 32-bit big-endian value 1. Its encryption
  // is reserved for masking the tag, so the data starts at counter 2.
  j0b[15] = 1;
  const __m128i j0 = _mm_load_si128(reinterpret_cast<const __m128i*>(j0b));
  const __m128i ek_j0 = EncryptBlock(k, j0);
  __m128i y = HashBlocks(k, _mm_setzero_si128(), aad.data(), aad.size());

  // Counters are kept byte-reversed: the big-endian 32-bit counter is then the lowest lane
  // word, which an add advances modulo 2^32 as GCM asks.
  const __m512i rev = _mm512_broadcast_i32x4(ReverseMask());
  const __m128i j0r = Reverse(j0);
  // Arguments run from the highest lane down, so lane 0 holds counter 2 and lane 3 holds counter
  // 5. Adding four to each lane then gives the next four blocks.
  __m512i ctr = _mm512_add_epi32(_mm512_broadcast_i32x4(j0r),
                                 _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1));
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  __m512i rk[15];
  for (int r = 0; r <= k.rounds; ++r) rk[r] = _mm512_broadcast_i32x4(k.rk[r]);

  // Sixteen blocks a step, written out so that the four vectors stay in registers: the AES
  // rounds of the four interleave, and the ciphertext's products with h^16 .. h^1 are summed
  // before one reduction.
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    __m512i x0 = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, rev), rk[0]);
    ctr = _mm512_add_epi32(ctr, four);
    __m512i x1 = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, rev), rk[0]);
    ctr = _mm512_add_epi32(ctr, four);
    __m512i x2 = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, rev), rk[0]);
    ctr = _mm512_add_epi32(ctr, four);
    __m512i x3 = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, rev), rk[0]);
    ctr = _mm512_add_epi32(ctr, four);
    for (int r = 1; r < k.rounds; ++r) {
      const __m512i key = rk[r];
      x0 = _mm512_aesenc_epi128(x0, key);
      x1 = _mm512_aesenc_epi128(x1, key);
      x2 = _mm512_aesenc_epi128(x2, key);
      x3 = _mm512_aesenc_epi128(x3, key);
    }
    const __m512i last = rk[k.rounds];
    // All four input vectors are loaded before the first store, and the hash below uses these
    // copies, which is what lets out be the same buffer as in.
    const __m512i d0 = _mm512_loadu_si512(in + i);
    const __m512i d1 = _mm512_loadu_si512(in + i + 64);
    const __m512i d2 = _mm512_loadu_si512(in + i + 128);
    const __m512i d3 = _mm512_loadu_si512(in + i + 192);
    const __m512i o0 = _mm512_xor_si512(_mm512_aesenclast_epi128(x0, last), d0);
    const __m512i o1 = _mm512_xor_si512(_mm512_aesenclast_epi128(x1, last), d1);
    const __m512i o2 = _mm512_xor_si512(_mm512_aesenclast_epi128(x2, last), d2);
    const __m512i o3 = _mm512_xor_si512(_mm512_aesenclast_epi128(x3, last), d3);
    _mm512_storeu_si512(out + i, o0);
    _mm512_storeu_si512(out + i + 64, o1);
    _mm512_storeu_si512(out + i + 128, o2);
    _mm512_storeu_si512(out + i + 192, o3);
    // The running hash joins block 0 only. It is then multiplied by h^16 along with that block,
    // just as sixteen single-block steps would do.
    const __m512i g0 =
        _mm512_xor_si512(_mm512_shuffle_epi8(seal ? o0 : d0, rev), _mm512_zextsi128_si512(y));
    const __m512i g1 = _mm512_shuffle_epi8(seal ? o1 : d1, rev);
    const __m512i g2 = _mm512_shuffle_epi8(seal ? o2 : d2, rev);
    const __m512i g3 = _mm512_shuffle_epi8(seal ? o3 : d3, rev);
    const __m512i p0 = k.pow16[0], p1 = k.pow16[1], p2 = k.pow16[2], p3 = k.pow16[3];
    // Selector 0x00 multiplies the low halves and 0x11 the high halves; 0x10 and 0x01 give the
    // cross products for mid.
    const __m512i lo = _mm512_xor_si512(_mm512_xor_si512(_mm512_clmulepi64_epi128(g0, p0, 0x00),
                                                         _mm512_clmulepi64_epi128(g1, p1, 0x00)),
                                        _mm512_xor_si512(_mm512_clmulepi64_epi128(g2, p2, 0x00),
                                                         _mm512_clmulepi64_epi128(g3, p3, 0x00)));
    const __m512i hi = _mm512_xor_si512(_mm512_xor_si512(_mm512_clmulepi64_epi128(g0, p0, 0x11),
                                                         _mm512_clmulepi64_epi128(g1, p1, 0x11)),
                                        _mm512_xor_si512(_mm512_clmulepi64_epi128(g2, p2, 0x11),
                                                         _mm512_clmulepi64_epi128(g3, p3, 0x11)));
    const __m512i mid = _mm512_xor_si512(
        _mm512_xor_si512(_mm512_xor_si512(_mm512_clmulepi64_epi128(g0, p0, 0x10),
                                          _mm512_clmulepi64_epi128(g0, p0, 0x01)),
                         _mm512_xor_si512(_mm512_clmulepi64_epi128(g1, p1, 0x10),
                                          _mm512_clmulepi64_epi128(g1, p1, 0x01))),
        _mm512_xor_si512(_mm512_xor_si512(_mm512_clmulepi64_epi128(g2, p2, 0x10),
                                          _mm512_clmulepi64_epi128(g2, p2, 0x01)),
                         _mm512_xor_si512(_mm512_clmulepi64_epi128(g3, p3, 0x10),
                                          _mm512_clmulepi64_epi128(g3, p3, 0x01))));
    y = Reduce(Fold(lo), Fold(mid), Fold(hi));
  }
  // At most three of these steps run, as fewer than 256 bytes of in are left. Each one pairs its
  // four blocks with h^4 to h^1 and reduces once.
  for (; i + 64 <= n; i += 64) {
    __m512i x = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, rev), rk[0]);
    ctr = _mm512_add_epi32(ctr, four);
    for (int r = 1; r < k.rounds; ++r) x = _mm512_aesenc_epi128(x, rk[r]);
    x = _mm512_aesenclast_epi128(x, rk[k.rounds]);
    const __m512i d = _mm512_loadu_si512(in + i);
    const __m512i o = _mm512_xor_si512(x, d);
    _mm512_storeu_si512(out + i, o);
    const __m512i g =
        _mm512_xor_si512(_mm512_shuffle_epi8(seal ? o : d, rev), _mm512_zextsi128_si512(y));
    const __m512i p = k.pow16[3];  // h^4 .. h^1
    y = Reduce(Fold(_mm512_clmulepi64_epi128(g, p, 0x00)),
               Fold(_mm512_xor_si512(_mm512_clmulepi64_epi128(g, p, 0x10),
                                     _mm512_clmulepi64_epi128(g, p, 0x01))),
               Fold(_mm512_clmulepi64_epi128(g, p, 0x11)));
  }
  // Lane 0 is the next unused counter, whether or not a wide step ran; the other lanes are ahead
  // of it and are dropped.
  __m128i c = _mm512_castsi512_si128(ctr);
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  // The last blocks one at a time, their bytes gathered from in and then tail.
  const size_t total = n + tail.size();
  for (; i < total; i += 16) {
    const __m128i ks = EncryptBlock(k, Reverse(c));
    c = _mm_add_epi32(c, one);
    alignas(16) uint8_t blk[16] = {};
    const size_t m = total - i < 16 ? total - i : 16;
    // With n = 330 and a 20-byte tail, the wide steps end at i = 320. The first block takes 10
    // bytes from in and tail[0..5]; the second, at i = 336, takes tail[6..19], 14 bytes, and
    // leaves two zeros.
    const size_t from_in = i < n ? (n - i < m ? n - i : m) : 0;
    if (from_in) std::memcpy(blk, in + i, from_in);
    if (from_in < m) std::memcpy(blk + from_in, tail.data() + (i + from_in - n), m - from_in);
    const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(blk));
    alignas(16) uint8_t ob[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(ob), _mm_xor_si128(d, ks));
    std::memcpy(out + i, ob, m);
    // The hashed block is the ciphertext padded with zeros.
    if (seal) {
      // Beyond m, ob holds bare keystream, which must not enter the hash. When opening, d comes
      // from the zero-filled blk and needs no such step.
      std::memset(ob + m, 0, 16 - m);
      y = Mul(_mm_xor_si128(y, Reverse(_mm_load_si128(reinterpret_cast<const __m128i*>(ob)))), k.h);
    } else {
      y = Mul(_mm_xor_si128(y, Reverse(d)), k.h);
    }
  }
  // The final hash block holds both lengths in bits, the associated data in the upper half. It is
  // built directly in reversed order, so it needs no Reverse; total includes tail.
  const __m128i lengths =
      _mm_set_epi64x(static_cast<long long>(aad.size() * 8), static_cast<long long>(total * 8));
  y = Mul(_mm_xor_si128(y, lengths), k.h);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), _mm_xor_si128(ek_j0, Reverse(y)));
}

TORVANE_GCM_TARGET void ExpandKey(AesGcmVec::Keys& k, const uint8_t* key, size_t n) {
  k.rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  // Any length other than 16 is treated as 32 and reads key + 16 onwards; New admits only these
  // two.
  if (n == 16) {
    k.rounds = 10;
    TORVANE_GCM_K128(1, 0x01);
    TORVANE_GCM_K128(2, 0x02);
    TORVANE_GCM_K128(3, 0x04);
    TORVANE_GCM_K128(4, 0x08);
    TORVANE_GCM_K128(5, 0x10);
    TORVANE_GCM_K128(6, 0x20);
    TORVANE_GCM_K128(7, 0x40);
    TORVANE_GCM_K128(8, 0x80);
    TORVANE_GCM_K128(9, 0x1b);
    TORVANE_GCM_K128(10, 0x36);
  } else {
    k.rounds = 14;
    k.rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    TORVANE_GCM_K256A(2, 0x01);
    TORVANE_GCM_K256B(3);
    TORVANE_GCM_K256A(4, 0x02);
    TORVANE_GCM_K256B(5);
    TORVANE_GCM_K256A(6, 0x04);
    TORVANE_GCM_K256B(7);
    TORVANE_GCM_K256A(8, 0x08);
    TORVANE_GCM_K256B(9);
    TORVANE_GCM_K256A(10, 0x10);
    TORVANE_GCM_K256B(11);
    TORVANE_GCM_K256A(12, 0x20);
    TORVANE_GCM_K256B(13);
    TORVANE_GCM_K256A(14, 0x40);
  }
  // The hash key is the encryption of an all-zero block, so the round keys must be complete before
  // this line.
  k.h = Reverse(EncryptBlock(k, _mm_setzero_si128()));
  __m128i pow[16];
  pow[0] = k.h;
  for (int i = 1; i < 16; ++i) pow[i] = Mul(pow[i - 1], k.h);
  for (int v = 0; v < 4; ++v) {
    alignas(64) __m128i lanes[4];
    // pow[i] is h^(i + 1). For v = 0 the lanes are pow[15] to pow[12], that is h^16 to h^13; for v
    // = 3 they are h^4 to h^1, the set that the 64-byte step uses alone.
    for (int l = 0; l < 4; ++l) lanes[l] = pow[15 - 4 * v - l];
    k.pow16[v] = _mm512_load_si512(lanes);
  }
}

#undef TORVANE_GCM_K128
#undef TORVANE_GCM_K256A
#undef TORVANE_GCM_K256B

// AES and PCLMULQDQ, AVX-512 F, BW and VL, VAES and VPCLMULQDQ, and the system saving the
// vector registers (XCR0: SSE, AVX, the mask and the upper ZMM state).
bool CpuHasVectorGcm() {
  static const bool has = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool aes = c & (1u << 25), pclmul = c & (1u << 1), osxsave = c & (1u << 27);
    // The OSXSAVE bit must be tested before xgetbv, which faults if the system has not enabled it.
    if (!aes || !pclmul || !osxsave) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // 0xe6 is bits 1, 2, 5, 6 and 7; all five must be set, so the comparison is with the whole
    // mask.
    if ((lo & 0xe6) != 0xe6) return false;
    // Leaf 7 is read only if the processor reports it, as the answer for a leaf past the maximum
    // would mean nothing.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    const bool f = b & (1u << 16), bw = b & (1u << 30), vl = b & (1u << 31);
    const bool vaes = c & (1u << 9), vclmul = c & (1u << 10);
    return f && bw && vl && vaes && vclmul;
  }();
  return has;
}

}  // namespace

// UseAvx is false once tests ask for NoAvx or Portable, so New then returns null. Objects made
// earlier keep using the vector code.
bool AesGcmVec::Available() { return UseAvx() && CpuHasVectorGcm(); }

std::unique_ptr<AesGcmVec> AesGcmVec::New(std::span<const uint8_t> key) {
  if (!Available() || (key.size() != 16 && key.size() != 32)) return nullptr;
  std::unique_ptr<AesGcmVec> g(new AesGcmVec);
  g->k_ = std::make_unique<Keys>();
  ExpandKey(*g->k_, key.data(), key.size());
  return g;
}

AesGcmVec::~AesGcmVec() {
  if (k_) {
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as stores to
    // memory that is about to be freed.
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(k_.get());
    for (size_t i = 0; i < sizeof(Keys); ++i) p[i] = 0;
  }
}

// out receives n + tail.size() bytes, and the tag goes to its own buffer rather than behind the
// ciphertext.
void AesGcmVec::Seal(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in,
                     size_t n, uint8_t* out, uint8_t tag[16], std::span<const uint8_t> tail) const {
  Crypt(*k_, nonce, aad, in, n, tail, out, true, tag);
}

bool AesGcmVec::Open(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in,
                     size_t n, uint8_t* out, const uint8_t tag[16]) const {
  uint8_t want[16];
  Crypt(*k_, nonce, aad, in, n, {}, out, false, want);
  uint8_t diff = 0;
  // The differences of all 16 bytes are gathered before the test, so the time taken doesn't depend
  // on where the tags first differ.
  for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(want[i] ^ tag[i]);
  if (diff != 0) {
    // Crypt has already written the unverified plaintext, so it is cleared. The check on n keeps
    // memset from getting a null out for an empty message.
    if (n) std::memset(out, 0, n);
    return false;
  }
  return true;
}

#else  // no vector path on this architecture

// The empty definition completes the type, which the defaulted destructor below needs to delete
// k_.
struct AesGcmVec::Keys {};
bool AesGcmVec::Available() { return false; }
// New also gives null on an x86-64 processor without the instructions, so a caller can handle both
// cases alike.
std::unique_ptr<AesGcmVec> AesGcmVec::New(std::span<const uint8_t>) { return nullptr; }
AesGcmVec::~AesGcmVec() = default;
void AesGcmVec::Seal(const uint8_t*, std::span<const uint8_t>, const uint8_t*, size_t, uint8_t*,
                     uint8_t*, std::span<const uint8_t>) const {}
bool AesGcmVec::Open(const uint8_t*, std::span<const uint8_t>, const uint8_t*, size_t, uint8_t*,
                     const uint8_t*) const {
  return false;
}

#endif

}  // namespace torvane::crypto
