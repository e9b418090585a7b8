// AES-GCM-SIV (RFC 8452): per nonce, an authentication and an encryption key derived with the
// key-generating key; POLYVAL over the associated data, the plaintext and their bit lengths;
// the tag the encryption of that value (nonce XORed in, top bit cleared); the data in counter
// mode from the tag (top bit set, a 32-bit little-endian counter in the first four bytes). AES
// blocks come from libcrypto (ECB over batches of counter blocks); POLYVAL uses the carry-less
// multiply instruction where there is one.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common/crypto/aead.h"
#include "core/common/crypto/aes_block.h"

namespace torvane::crypto {

namespace gcm_siv {
namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// POLYVAL's dot(a, b) = a·b·x^-128 in GF(2^128) modulo x^128 + x^127 + x^126 + x^121 + 1, on
// little-endian 64-bit halves: the 256-bit product, then two Montgomery steps that each fold
// the low half with the constant x^63 + x^62 + x^57.
constexpr uint64_t kFold = 0xc200000000000000ull;

// The low 64 bits of the carry-less product, with integer multiplies on bits spaced four
// apart (no carry reaches a bit that is kept).
uint64_t ClmulLow(uint64_t x, uint64_t y) {
  constexpr uint64_t m0 = 0x1111111111111111ull, m1 = m0 << 1, m2 = m0 << 2, m3 = m0 << 3;
  const uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  const uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

uint64_t Rev64(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0f0f0f0f0f0f0f0full) | ((x & 0x0f0f0f0f0f0f0f0full) << 4);
  return __builtin_bswap64(x);
}

void Clmul(uint64_t x, uint64_t y, uint64_t& lo, uint64_t& hi) {
  lo = ClmulLow(x, y);
  hi = Rev64(ClmulLow(Rev64(x), Rev64(y))) >> 1;
}

void PolyvalSoft(uint8_t acc[16], const uint8_t h[16], const uint8_t* data, size_t blocks) {
  uint64_t a[2], hh[2], x[2];
  std::memcpy(a, acc, 16);
  std::memcpy(hh, h, 16);
  for (size_t b = 0; b < blocks; ++b) {
    std::memcpy(x, data + 16 * b, 16);
    a[0] ^= x[0];
    a[1] ^= x[1];
    uint64_t l0, l1, h0, h1, m0, m1, n0, n1;
    Clmul(a[0], hh[0], l0, l1);
    Clmul(a[1], hh[1], h0, h1);
    Clmul(a[0], hh[1], m0, m1);
    Clmul(a[1], hh[0], n0, n1);
    m0 ^= n0;
    m1 ^= n1;
    // product = (h1 h0 ^ m1) : (l1 ^ m0, l0)
    uint64_t t0 = l0, t1 = l1 ^ m0;
    const uint64_t u0 = h0 ^ m1, u1 = h1;
    for (int step = 0; step < 2; ++step) {
      uint64_t f0, f1;
      Clmul(t0, kFold, f0, f1);
      const uint64_t s0 = t1 ^ f0, s1 = t0 ^ f1;
      t0 = s0;
      t1 = s1;
    }
    a[0] = t0 ^ u0;
    a[1] = t1 ^ u1;
  }
  std::memcpy(acc, a, 16);
}

#if TORVANE_CRYPTO_X86
// The 256-bit product of a and b as three parts (low, high, middle), summed into the three.
TORVANE_AESNI_TARGET inline void MulAdd(__m128i a, __m128i b, __m128i& lo, __m128i& hi,
                                        __m128i& mid) {
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  mid = _mm_xor_si128(
      mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

// (lo, hi, mid)·x^-128: the middle folded into both halves, then two Montgomery steps.
TORVANE_AESNI_TARGET inline __m128i Reduce(__m128i lo, __m128i hi, __m128i mid) {
  const __m128i fold = _mm_set_epi64x(static_cast<long long>(kFold), 0);
  __m128i t = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  const __m128i u = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  for (int step = 0; step < 2; ++step)
    t = _mm_xor_si128(_mm_shuffle_epi32(t, 0x4e), _mm_clmulepi64_si128(t, fold, 0x10));
  return _mm_xor_si128(t, u);
}

TORVANE_AESNI_TARGET inline __m128i Dot(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
  MulAdd(a, b, lo, hi, mid);
  return Reduce(lo, hi, mid);
}

// Four blocks per reduction: S ← (S ⊕ X1)·H^4 ⊕ X2·H^3 ⊕ X3·H^2 ⊕ X4·H (powers under dot), the
// products summed unreduced (the reduction is linear).
TORVANE_AESNI_TARGET void PolyvalNi(uint8_t acc[16], const uint8_t h[16], const uint8_t* data,
                                    size_t blocks) {
  auto load = [](const uint8_t* p) TORVANE_AESNI_TARGET {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  const __m128i h1 = load(h);
  __m128i a = load(acc);
  size_t b = 0;
  if (blocks >= 4) {
    const __m128i h2 = Dot(h1, h1), h3 = Dot(h2, h1), h4 = Dot(h3, h1);
    for (; b + 4 <= blocks; b += 4) {
      const uint8_t* p = data + 16 * b;
      __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
      MulAdd(_mm_xor_si128(a, load(p)), h4, lo, hi, mid);
      MulAdd(load(p + 16), h3, lo, hi, mid);
      MulAdd(load(p + 32), h2, lo, hi, mid);
      MulAdd(load(p + 48), h1, lo, hi, mid);
      a = Reduce(lo, hi, mid);
    }
  }
  for (; b < blocks; ++b) a = Dot(_mm_xor_si128(a, load(data + 16 * b)), h1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), a);
}
#endif

void Polyval(uint8_t acc[16], const uint8_t h[16], const uint8_t* data, size_t blocks) {
#if TORVANE_CRYPTO_X86
  if (UsePclmul()) return PolyvalNi(acc, h, data, blocks);
#endif
  PolyvalSoft(acc, h, data, blocks);
}

// Whole blocks, then the rest padded with zeros.
void PolyvalPadded(uint8_t acc[16], const uint8_t h[16], const uint8_t* data, size_t n) {
  Polyval(acc, h, data, n / 16);
  if (n % 16) {
    uint8_t pad[16] = {};
    std::memcpy(pad, data + n - n % 16, n % 16);
    Polyval(acc, h, pad, 1);
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* Ecb(size_t key) { return key == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(); }

void EcbBlocks(EVP_CIPHER_CTX* c, const uint8_t* in, uint8_t* out, size_t blocks) {
  int len = 0;
  if (EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(16 * blocks)) != 1) Broken("AES block");
}

class AesGcmSiv final : public Aead {
 public:
  explicit AesGcmSiv(std::span<const uint8_t> key)
      : key_size_(key.size()), master_(EVP_CIPHER_CTX_new()), enc_(EVP_CIPHER_CTX_new()) {
    if (!master_ || !enc_ ||
        EVP_EncryptInit_ex(master_.get(), Ecb(key_size_), nullptr, key.data(), nullptr) != 1)
      Broken("AES-GCM-SIV key");
    EVP_CIPHER_CTX_set_padding(master_.get(), 0);
  }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    uint8_t auth[16];
    DeriveKeys(nonce, auth);
    uint8_t tag[16];
    Tag(auth, nonce, ad, src, n, tag);
    Ctr(tag, src, n, dst);
    std::memcpy(dst + n, tag, 16);
    sodium_memzero(auth, sizeof auth);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    if (n < 16) return false;
    const size_t m = n - 16;
    uint8_t auth[16], got[16], expected[16];
    std::memcpy(got, src + m, 16);
    DeriveKeys(nonce, auth);
    Ctr(got, src, m, dst);
    Tag(auth, nonce, ad, dst, m, expected);
    sodium_memzero(auth, sizeof auth);
    if (sodium_memcmp(expected, got, 16) != 0) {
      sodium_memzero(dst, m);
      return false;
    }
    return true;
  }

 private:
  // The first 8 bytes of AES(K, LE32(i) ‖ nonce) for i = 0, 1 (authentication key) and
  // 2..3 or 2..5 (encryption key), which keys enc_.
  void DeriveKeys(const uint8_t* nonce, uint8_t auth[16]) {
    const size_t halves = key_size_ == 16 ? 4 : 6;
    uint8_t in[6 * 16] = {}, out[6 * 16];
    for (size_t i = 0; i < halves; ++i) {
      in[16 * i] = static_cast<uint8_t>(i);
      std::memcpy(in + 16 * i + 4, nonce, 12);
    }
    EcbBlocks(master_.get(), in, out, halves);
    uint8_t enc[32];
    for (size_t i = 0; i < halves; ++i)
      std::memcpy(i < 2 ? auth + 8 * i : enc + 8 * (i - 2), out + 16 * i, 8);
    if (EVP_EncryptInit_ex(enc_.get(), Ecb(key_size_), nullptr, enc, nullptr) != 1)
      Broken("AES-GCM-SIV key");
    EVP_CIPHER_CTX_set_padding(enc_.get(), 0);
    sodium_memzero(enc, sizeof enc);
    sodium_memzero(out, sizeof out);
  }

  void Tag(const uint8_t auth[16], const uint8_t* nonce, std::span<const uint8_t> ad,
           const uint8_t* plain, size_t n, uint8_t tag[16]) {
    uint8_t s[16] = {};
    PolyvalPadded(s, auth, ad.data(), ad.size());
    PolyvalPadded(s, auth, plain, n);
    uint8_t len[16];
    const uint64_t a = uint64_t(ad.size()) * 8, m = uint64_t(n) * 8;
    for (int i = 0; i < 8; ++i) {
      len[i] = static_cast<uint8_t>(a >> (8 * i));
      len[8 + i] = static_cast<uint8_t>(m >> (8 * i));
    }
    Polyval(s, auth, len, 1);
    for (int i = 0; i < 12; ++i) s[i] ^= nonce[i];
    s[15] &= 0x7f;
    EcbBlocks(enc_.get(), s, tag, 1);
  }

  // Counter blocks are built in batches and encrypted in one call, then XORed in.
  void Ctr(const uint8_t tag[16], const uint8_t* src, size_t n, uint8_t* dst) {
    constexpr size_t kBatch = 64;
    uint8_t blocks[kBatch * 16], stream[kBatch * 16];
    uint8_t base[16];
    std::memcpy(base, tag, 16);
    base[15] |= 0x80;
    uint32_t counter = uint32_t(base[0]) | uint32_t(base[1]) << 8 | uint32_t(base[2]) << 16 |
                       uint32_t(base[3]) << 24;
    for (size_t done = 0; done < n;) {
      const size_t count = std::min(kBatch, (n - done + 15) / 16);
      for (size_t i = 0; i < count; ++i, ++counter) {
        uint8_t* b = blocks + 16 * i;
        std::memcpy(b, base, 16);
        b[0] = static_cast<uint8_t>(counter);
        b[1] = static_cast<uint8_t>(counter >> 8);
        b[2] = static_cast<uint8_t>(counter >> 16);
        b[3] = static_cast<uint8_t>(counter >> 24);
      }
      EcbBlocks(enc_.get(), blocks, stream, count);
      const size_t take = std::min(n - done, count * 16);
      for (size_t i = 0; i < take; ++i) dst[done + i] = src[done + i] ^ stream[i];
      done += take;
    }
  }

  size_t key_size_;
  Ctx master_, enc_;
};

}  // namespace
}  // namespace gcm_siv

AeadPtr NewAesGcmSiv(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  return std::make_unique<gcm_siv::AesGcmSiv>(key);
}

}  // namespace torvane::crypto
