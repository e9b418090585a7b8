// AEZ v5: the key extracted into I, J, L (a 48-byte key as it is, any other through
// BLAKE2b-384); the tweakable block cipher E^{j,i}: four AES rounds keyed (J, I, L, 0) over
// X ⊕ jJ ⊕ 2^⌈i/8⌉·I ⊕ (i mod 8)·L for j ≥ 0, ten rounds keyed (I, J, L, ...) over X ⊕ i·L for
// j = -1; AEZ-hash of the tweak vector (τ in bits, the nonce, the associated data); AEZ-prf
// for an empty message, AEZ-tiny below 32 bytes of M ‖ 0^τ and AEZ-core above, whose
// deciphering checks the τ zero bytes. Blocks are doubled in GF(2^128) big-endian with 0x87.
#include <sodium.h>

#include <cstring>

#include "core/common/crypto/aead.h"
#include "core/common/crypto/aes_block.h"

namespace torvane::crypto {

namespace aez {
namespace {

void Double(uint8_t b[16]) {
  const uint8_t carry = b[0] >> 7;
  for (int i = 0; i < 15; ++i) b[i] = static_cast<uint8_t>(b[i] << 1 | b[i + 1] >> 7);
  b[15] = static_cast<uint8_t>(b[15] << 1) ^ (carry ? 0x87 : 0);
}

// k·x for a small k.
void MulSmall(const uint8_t x[16], unsigned k, uint8_t out[16]) {
  uint8_t pow[16];
  std::memcpy(pow, x, 16);
  std::memset(out, 0, 16);
  for (; k; k >>= 1) {
    if (k & 1)
      for (int i = 0; i < 16; ++i) out[i] ^= pow[i];
    Double(pow);
  }
}

// Bits [start, start + n) of src, left-aligned into out (the rest zero).
void GetBits(const uint8_t* src, size_t start, size_t n, uint8_t out[16]) {
  std::memset(out, 0, 16);
  for (size_t i = 0; i < n; ++i) {
    const size_t s = start + i;
    if ((src[s / 8] >> (7 - s % 8)) & 1) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
}
void PutBits(uint8_t* dst, size_t start, size_t n, const uint8_t in[16]) {
  for (size_t i = 0; i < n; ++i) {
    const size_t d = start + i;
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (d % 8));
    if ((in[i / 8] >> (7 - i % 8)) & 1)
      dst[d / 8] |= bit;
    else
      dst[d / 8] &= static_cast<uint8_t>(~bit);
  }
}
void Truncate(uint8_t b[16], size_t bits) {
  for (size_t i = bits; i < 128; ++i) b[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
}

// The extracted key and the multiples of its parts that the tweaks use.
struct KeyParts {
  uint8_t I[16], J[16], L[16];
  uint8_t I2[16];     // 2I
  uint8_t Jm[8][16];  // jJ, j = 0..7
  uint8_t Lm[8][16];  // iL, i = 0..7
  explicit KeyParts(std::span<const uint8_t> key) {
    uint8_t ext[48];
    if (key.size() == 48)
      std::memcpy(ext, key.data(), 48);
    else
      crypto_generichash(ext, 48, key.data(), key.size(), nullptr, 0);
    std::memcpy(I, ext, 16);
    std::memcpy(J, ext + 16, 16);
    std::memcpy(L, ext + 32, 16);
    sodium_memzero(ext, sizeof ext);
    std::memcpy(I2, I, 16);
    Double(I2);
    for (unsigned k = 0; k < 8; ++k) {
      MulSmall(J, k, Jm[k]);
      MulSmall(L, k, Lm[k]);
    }
  }
  ~KeyParts() { sodium_memzero(this, sizeof *this); }
};

template <class O>
struct Aez {
  using B = typename O::B;
  B I, I2, J[8], L[8], zero;

  explicit Aez(const KeyParts& k) : I(O::Load(k.I)), I2(O::Load(k.I2)), zero(O::Zero()) {
    for (int i = 0; i < 8; ++i) {
      J[i] = O::Load(k.Jm[i]);
      L[i] = O::Load(k.Lm[i]);
    }
  }

  B Aes4(B x) const { return O::Enc(O::Enc(O::Enc(O::Enc(x, J[1]), I), L[1]), zero); }
  B Aes10(B x) const {
    const B k[3] = {I, J[1], L[1]};
    for (int r = 0; r < 10; ++r) x = O::Enc(x, k[r % 3]);
    return x;
  }
  // E^{j,0} and E^{-1,i}.
  B E0(unsigned j, B x) const { return Aes4(O::Xor(x, O::Xor(J[j], I))); }
  B Em1(unsigned i, B x) const { return Aes10(O::Xor(x, L[i])); }

  // One tweak component with j: full blocks under E^{j,i}, a partial or empty one under
  // E^{j,0} padded with 10*.
  B HashPart(unsigned j, const uint8_t* p, size_t n, bool empty_counts) const {
    B sum = zero;
    B ioff = I2;
    size_t i = 1, off = 0;
    for (; off + 16 <= n; off += 16, ++i) {
      sum = O::Xor(sum, Aes4(O::Xor(O::Load(p + off), O::Xor(J[j], O::Xor(ioff, L[i % 8])))));
      if (i % 8 == 0) ioff = DoubleB(ioff);
    }
    if (off < n || (n == 0 && empty_counts)) {
      uint8_t pad[16] = {};
      if (n > off) std::memcpy(pad, p + off, n - off);
      pad[n - off] = 0x80;
      sum = O::Xor(sum, E0(j, O::Load(pad)));
    }
    return sum;
  }

  static B DoubleB(B x) {
    uint8_t b[16];
    O::Store(b, x);
    Double(b);
    return O::Load(b);
  }

  B Hash(size_t tau, const uint8_t* nonce, size_t nonce_size, std::span<const uint8_t> ad) const {
    uint8_t t[16] = {};
    const uint64_t bits = uint64_t(tau) * 8;
    for (int i = 0; i < 8; ++i) t[15 - i] = static_cast<uint8_t>(bits >> (8 * i));
    // E^{3,1}([τ]_128)
    B delta = Aes4(O::Xor(O::Load(t), O::Xor(J[3], O::Xor(I2, L[1]))));
    delta = O::Xor(delta, HashPart(4, nonce, nonce_size, true));
    if (!ad.empty()) delta = O::Xor(delta, HashPart(5, ad.data(), ad.size(), true));
    return delta;
  }

  void Prf(B delta, uint8_t* out, size_t n) const {
    for (size_t done = 0, i = 0; done < n; ++i) {
      uint8_t ctr[16] = {};
      for (int b = 0; b < 8; ++b) ctr[15 - b] = static_cast<uint8_t>(uint64_t(i) >> (8 * b));
      uint8_t blk[16];
      O::Store(blk, Em1(3, O::Xor(delta, O::Load(ctr))));
      const size_t take = n - done < 16 ? n - done : 16;
      std::memcpy(out + done, blk, take);
      done += take;
    }
  }

  // AEZ-tiny over buf[0, len), 0 < len < 32, in place.
  void Tiny(B delta, uint8_t* buf, size_t len, bool decipher) const {
    const size_t m = 8 * len, n = m / 2;
    const unsigned rounds = m == 8 ? 24 : m == 16 ? 16 : m < 128 ? 10 : 8;
    const unsigned j = m >= 128 ? 6 : 7;  // E^{0,j}
    if (decipher && m < 128) FlipFirstBit(delta, buf, len);
    uint8_t l[16], r[16];
    GetBits(buf, 0, n, l);
    GetBits(buf, n, n, r);
    for (unsigned step = 0; step < rounds; ++step) {
      const unsigned i = decipher ? rounds - 1 - step : step;
      uint8_t in[16];
      std::memcpy(in, r, 16);
      in[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
      in[15] ^= static_cast<uint8_t>(i);
      uint8_t f[16];
      O::Store(f, Aes4(O::Xor(O::Xor(delta, O::Load(in)), O::Xor(I2, L[j]))));
      Truncate(f, n);
      for (int b = 0; b < 16; ++b) f[b] ^= l[b];
      std::memcpy(l, r, 16);
      std::memcpy(r, f, 16);
    }
    PutBits(buf, 0, n, r);
    PutBits(buf, n, n, l);
    if (!decipher && m < 128) FlipFirstBit(delta, buf, len);
  }

  // C ⊕ (E^{0,3}(Δ ⊕ (C ∨ 10*)) ∧ 10*): the first bit, tied to all the others.
  void FlipFirstBit(B delta, uint8_t* buf, size_t len) const {
    uint8_t c[16] = {};
    std::memcpy(c, buf, len);
    c[0] |= 0x80;
    uint8_t e[16];
    O::Store(e, Aes4(O::Xor(O::Load(c), O::Xor(delta, O::Xor(J[0], O::Xor(I2, L[3]))))));
    buf[0] ^= e[0] & 0x80;
  }

  // AEZ-core: in[0, len) to out; the pairs go to out directly, the tail (Muv, Mx, My: at most
  // 63 bytes) through tail[], of which the caller takes what it needs.
  void Core(B delta, const uint8_t* in, size_t len, uint8_t* out, uint8_t tail[64],
            bool decipher) const {
    const size_t pairs = (len - 32) / 32, uv = (len - 32) % 32;
    const uint8_t* t_in = in + 32 * pairs;
    uint8_t tin[64];
    std::memcpy(tin, t_in, uv + 32);
    // Pass 1: W_i = M_i ⊕ E^{1,i}(M_i'), X_i = M_i' ⊕ E^{0,0}(W_i), kept in out.
    B x = zero, ioff = I2;
    for (size_t i = 1; i <= pairs; ++i) {
      const uint8_t* p = in + 32 * (i - 1);
      const B d = O::Xor(J[1], O::Xor(ioff, L[i % 8]));
      const B w = O::Xor(O::Load(p), Aes4(O::Xor(O::Load(p + 16), d)));
      const B xi = O::Xor(O::Load(p + 16), E0(0, w));
      O::Store(out + 32 * (i - 1), w);
      O::Store(out + 32 * (i - 1) + 16, xi);
      x = O::Xor(x, xi);
      if (i % 8 == 0) ioff = DoubleB(ioff);
    }
    x = O::Xor(x, UvSum(tin, uv));
    const B mx = O::Load(tin + uv), my = O::Load(tin + uv + 16);
    const unsigned a = decipher ? 2 : 1, b = decipher ? 1 : 2;
    const B sx =
        O::Xor(O::Xor(mx, delta), O::Xor(x, Aes4(O::Xor(my, O::Xor(J[0], O::Xor(I2, L[a]))))));
    const B sy = O::Xor(my, Em1(a, sx));
    const B s = O::Xor(sx, sy);
    // Pass 2.
    B y = zero;
    ioff = I2;
    for (size_t i = 1; i <= pairs; ++i) {
      uint8_t* p = out + 32 * (i - 1);
      const B d1 = O::Xor(J[1], O::Xor(ioff, L[i % 8]));
      const B sp = Aes4(O::Xor(s, O::Xor(J[2], O::Xor(ioff, L[i % 8]))));
      const B yi = O::Xor(O::Load(p), sp), zi = O::Xor(O::Load(p + 16), sp);
      const B ci2 = O::Xor(yi, E0(0, zi));
      const B ci = O::Xor(zi, Aes4(O::Xor(ci2, d1)));
      O::Store(p, ci);
      O::Store(p + 16, ci2);
      y = O::Xor(y, yi);
      if (i % 8 == 0) ioff = DoubleB(ioff);
    }
    // Muv: C_u = M_u ⊕ E^{-1,4}(S), C_v = M_v ⊕ E^{-1,5}(S), each as long as its part.
    if (uv > 0) {
      uint8_t ks[16];
      O::Store(ks, Em1(4, s));
      const size_t u = uv < 16 ? uv : 16;
      for (size_t k = 0; k < u; ++k) tail[k] = tin[k] ^ ks[k];
      if (uv > 16) {
        O::Store(ks, Em1(5, s));
        for (size_t k = 16; k < uv; ++k) tail[k] = tin[k] ^ ks[k - 16];
      }
    }
    y = O::Xor(y, UvSum(tail, uv));
    const B cy = O::Xor(sx, Em1(b, sy));
    const B cx =
        O::Xor(O::Xor(sy, delta), O::Xor(y, Aes4(O::Xor(cy, O::Xor(J[0], O::Xor(I2, L[b]))))));
    O::Store(tail + uv, cx);
    O::Store(tail + uv + 16, cy);
  }

  // The Muv part of X (or Y): E^{0,4}(Mu 10*) below a block, E^{0,4}(Mu) ⊕ E^{0,5}(Mv 10*)
  // from a block on, nothing when empty. E^{0,i} for i ≥ 1 has 2I in its offset.
  B UvSum(const uint8_t* p, size_t uv) const {
    if (uv == 0) return zero;
    uint8_t pad[16] = {};
    if (uv < 16) {
      std::memcpy(pad, p, uv);
      pad[uv] = 0x80;
      return Aes4(O::Xor(O::Load(pad), O::Xor(J[0], O::Xor(I2, L[4]))));
    }
    std::memcpy(pad, p + 16, uv - 16);
    pad[uv - 16] = 0x80;
    return O::Xor(Aes4(O::Xor(O::Load(p), O::Xor(J[0], O::Xor(I2, L[4])))),
                  Aes4(O::Xor(O::Load(pad), O::Xor(J[0], O::Xor(I2, L[5])))));
  }
};

// Encrypt: the PRF for an empty message, else M ‖ 0^τ enciphered, in place in dst.
template <class O>
void SealWith(const KeyParts& k, size_t tau, const uint8_t* nonce, size_t nonce_size,
              std::span<const uint8_t> ad, const uint8_t* src, size_t n, uint8_t* dst) {
  const Aez<O> a(k);
  const auto delta = a.Hash(tau, nonce, nonce_size, ad);
  if (n == 0) return a.Prf(delta, dst, tau);
  if (dst != src) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, tau);
  const size_t total = n + tau;
  if (total < 32) return a.Tiny(delta, dst, total, false);
  uint8_t tail[64];
  a.Core(delta, dst, total, dst, tail, false);
  const size_t head = 32 * ((total - 32) / 32);
  std::memcpy(dst + head, tail, total - head);
}

// Decrypt: deciphered, then the τ bytes behind the message must be zero; dst gets the message.
template <class O>
bool OpenWith(const KeyParts& k, size_t tau, const uint8_t* nonce, size_t nonce_size,
              std::span<const uint8_t> ad, const uint8_t* src, size_t n, uint8_t* dst) {
  const Aez<O> a(k);
  const auto delta = a.Hash(tau, nonce, nonce_size, ad);
  const size_t m = n - tau;
  if (m == 0) {
    uint8_t expected[16];
    a.Prf(delta, expected, tau);
    return tau == 0 || sodium_memcmp(expected, src, tau) == 0;
  }
  uint8_t work[64];
  const uint8_t* rest;  // X from byte `head` on
  size_t head = 0;
  if (n < 32) {
    std::memcpy(work, src, n);
    a.Tiny(delta, work, n, true);
    rest = work;
  } else {
    a.Core(delta, src, n, dst, work, true);
    head = 32 * ((n - 32) / 32);
    rest = work;
  }
  uint8_t nonzero = 0;
  for (size_t i = m - head; i < n - head; ++i) nonzero |= rest[i];
  if (nonzero) {
    sodium_memzero(dst, head < m ? head : m);
    sodium_memzero(work, sizeof work);
    return false;
  }
  std::memcpy(dst + head, rest, m - head);
  return true;
}

#if TORVANE_CRYPTO_X86
TORVANE_AESNI_ENTRY void SealNi(const KeyParts& k, size_t tau, const uint8_t* nonce,
                                size_t nonce_size, std::span<const uint8_t> ad, const uint8_t* src,
                                size_t n, uint8_t* dst) {
  SealWith<aesblock::Ni>(k, tau, nonce, nonce_size, ad, src, n, dst);
}
TORVANE_AESNI_ENTRY bool OpenNi(const KeyParts& k, size_t tau, const uint8_t* nonce,
                                size_t nonce_size, std::span<const uint8_t> ad, const uint8_t* src,
                                size_t n, uint8_t* dst) {
  return OpenWith<aesblock::Ni>(k, tau, nonce, nonce_size, ad, src, n, dst);
}
#endif

class AezAead final : public Aead {
 public:
  AezAead(std::span<const uint8_t> key, size_t nonce_size, size_t tau)
      : key_(key), nonce_size_(nonce_size), tau_(tau) {}
  size_t NonceSize() const override { return nonce_size_; }
  size_t TagSize() const override { return tau_; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
#if TORVANE_CRYPTO_X86
    if (UseAesNi()) return SealNi(key_, tau_, nonce, nonce_size_, ad, src, n, dst);
#endif
    SealWith<aesblock::Soft>(key_, tau_, nonce, nonce_size_, ad, src, n, dst);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    if (n < tau_) return false;
#if TORVANE_CRYPTO_X86
    if (UseAesNi()) return OpenNi(key_, tau_, nonce, nonce_size_, ad, src, n, dst);
#endif
    return OpenWith<aesblock::Soft>(key_, tau_, nonce, nonce_size_, ad, src, n, dst);
  }

 private:
  KeyParts key_;
  size_t nonce_size_, tau_;
};

}  // namespace
}  // namespace aez

AeadPtr NewAez(std::span<const uint8_t> key, size_t nonce_size, size_t tag_size) {
  if (tag_size > 16) return nullptr;
  return std::make_unique<aez::AezAead>(key, nonce_size, tag_size);
}

}  // namespace torvane::crypto
