/*
 * Implements ML-KEM-768 on top of libcrypto's SHA-3 and SHAKE. KeyGen expands a seed into a matrix
 * and small noise, then packs both keys. Encapsulate hashes the message with the hash of the
 * public key to get the shared key and the coins for Encrypt. Decapsulate recovers the message,
 * runs Encrypt again and compares ciphertexts, so Encrypt must stay a pure function of its inputs.
 * Between the arithmetic helpers, coefficients stay below kQ, and products are formed in the
 * transform domain that NTT enters and InverseNTT leaves.
 */
#include "core/component/tls/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace torvane::tls::mlkem {

namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;

// Reductions by the constant q compile to multiplications, not divisions.
uint16_t Mod(uint32_t a) { return static_cast<uint16_t>(a % kQ); }

// Square-and-multiply. Both factors stay below kQ, so a product is under 2^24 and cannot overflow
// 32 bits.
constexpr uint32_t PowMod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (; e; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return r;
}
// Reverses the low seven bits: 1 becomes 64 and 3 becomes 96.
constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// Powers of 17, a 256th root of unity mod q, computed at compile time. Since 17^128 is -1, zeta[1]
// = 17^64 = 1729, and gamma[1] = 17^129 = 3312, which is -17.
struct Tables {
  uint16_t zeta[128];
  uint16_t gamma[128];
  constexpr Tables() : zeta(), gamma() {
    for (uint32_t i = 0; i < 128; ++i) {
      zeta[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
      gamma[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
    }
  }
};
constexpr Tables kTables;

// Hashes the parts as if they were joined. out_len counts only for the SHAKE functions; a fixed
// digest writes its full length, so out must have room for that.
void Hash(const EVP_MD* md, std::initializer_list<ByteView> parts, uint8_t* out, size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (ByteView p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
    EVP_DigestFinalXOF(ctx, out, out_len);
  else
    EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
}

// Seven in-place layers that stop at len 2, leaving 128 pairs instead of 256 single values. The
// layers use 1 + 2 + ... + 64 = 127 factors, zeta[1] to zeta[127], in order.
void NTT(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t z = kTables.zeta[i++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = Mod(z * f[j + len]);
        // The upper half is written first because both lines need the old f[j]. Adding kQ keeps
        // the unsigned difference from wrapping.
        f[j + len] = Mod(f[j] + kQ - t);
        f[j] = Mod(f[j] + t);
      }
    }
}

// Undoes NTT layer by layer, taking the factors backwards. A mirrored factor is the negative of
// the inverse needed, which is why the difference below is upper minus lower.
void InverseNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t z = kTables.zeta[i--];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = Mod(t + f[j + len]);
        f[j + len] = Mod(z * (f[j + len] + kQ - t));
      }
    }
  // Each of the seven layers doubled the values; 3303 is the inverse of 128, as 128 * 3303 = 127 *
  // 3329 + 1.
  for (auto& c : f) c = Mod(c * 3303u);
}

// h += f * g in the NTT domain.
void MulAcc(Poly& h, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Each pair is a polynomial of degree one, multiplied modulo X^2 - gamma[i]. Without the inner
    // Mod, a1 * b1 * gamma could exceed 32 bits.
    const uint32_t c0 = Mod(a0 * b0 + Mod(a1 * b1) * kTables.gamma[i]);
    const uint32_t c1 = Mod(a0 * b1 + a1 * b0);
    h[2 * i] = Mod(h[2 * i] + c0);
    h[2 * i + 1] = Mod(h[2 * i + 1] + c1);
  }
}

// SampleNTT: rejection sampling from SHAKE128(rho || j || i).
Poly SampleNTT(ByteView rho, uint8_t j, uint8_t i) {
  Poly a{};
  const uint8_t ji[2] = {j, i};
  // 840 bytes give 560 candidates, of which about 81% pass. On a shortfall the hash is run again
  // at double length; its output starts with the same bytes, so restarting at n = 0 accepts the
  // same values and then more.
  for (size_t out_len = 168 * 5;; out_len *= 2) {
    Bytes stream(out_len);
    Hash(EVP_shake128(), {rho, ByteView(ji, 2)}, stream.data(), stream.size());
    int n = 0;
    for (size_t p = 0; p + 3 <= stream.size() && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates: 34 12 56 (hex) gives d1 = 0x234 and d2 = 0x561.
      const uint16_t d1 = static_cast<uint16_t>(stream[p] | (stream[p + 1] & 0x0f) << 8);
      const uint16_t d2 = static_cast<uint16_t>(stream[p + 1] >> 4 | stream[p + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;  // else: a longer output of the same stream
  }
}

// Gives small noise from -2 to 2, stored mod q: bits 1100 mean 0 - 2, kept as 3327. Polynomials
// drawn from one seed need different nonces, or they would be equal.
Poly SampleCBD(ByteView seed, uint8_t nonce) {
  uint8_t b[64 * kEta];
  Hash(EVP_shake256(), {seed, ByteView(&nonce, 1)}, b, sizeof(b));
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    // Four bits per coefficient: two added, two subtracted.
    const uint8_t bits = static_cast<uint8_t>(b[i / 2] >> (4 * (i & 1)));
    const uint32_t x = (bits & 1) + ((bits >> 1) & 1), y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = Mod(x + kQ - y);
  }
  return f;
}

// Packs the low bits first into exactly 32 * d bytes. Each coefficient must be below 2^d, or its
// high bits would spill into the next one.
void Encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint32_t>(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Reads 32 * d bytes. With d = 12 a result can be as high as 4095, so input from a peer needs its
// own check against kQ.
Poly Decode(const uint8_t* in, int d) {
  Poly f{};
  uint32_t acc = 0;
  int bits = 0;
  size_t p = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= static_cast<uint32_t>(in[p++]) << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
  return f;
}

// Rounds x * 2^d / q. The mask wraps the top of the range to zero: x = 3328 with d = 4 rounds to
// 16, which becomes 0.
uint16_t Compress(uint16_t x, int d) {
  return static_cast<uint16_t>(((static_cast<uint32_t>(x) << d) + kQ / 2) / kQ & ((1u << d) - 1));
}
uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void GenerateA(ByteView rho, bool transpose, Poly (&a)[kK][kK]) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      // The column index goes first, in the order SampleNTT hashes it; swapping the two would give
      // the transposed matrix.
      Poly p = SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
      if (transpose)
        a[j][i] = p;
      else
        a[i][j] = p;
    }
}

// K-PKE.Encrypt(ek, m, r) into out (kCiphertextSize bytes).
void Encrypt(ByteView ek, ByteView m, ByteView r, uint8_t* out) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = Decode(ek.data() + 384 * i, 12);
  ByteView rho = ek.subspan(384 * kK, 32);
  Poly at[kK][kK];
  GenerateA(rho, true, at);
  // The nonce runs on through y (0 to 2), e1 (3 to 5) and e2 (6). This order fixes the ciphertext,
  // so it must not change.
  uint8_t n = 0;
  Vec y, e1;
  for (auto& p : y) p = SampleCBD(r, n++);
  for (auto& p : e1) p = SampleCBD(r, n++);
  Poly e2 = SampleCBD(r, n++);
  for (auto& p : y) NTT(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MulAcc(u, at[i][j], y[j]);
    InverseNTT(u);
    for (int c = 0; c < kN; ++c) u[c] = Compress(Mod(u[c] + e1[i][c]), kDu);
    Encode(u, kDu, out + 320 * i);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InverseNTT(v);
  // One bit per coefficient: a set bit is decompressed to 1665, about q / 2, far enough from 0 to
  // survive the noise.
  Poly mu = Decode(m.data(), 1);
  for (int c = 0; c < kN; ++c) v[c] = Compress(Mod(v[c] + e2[c] + Decompress(mu[c], 1)), kDv);
  Encode(v, kDv, out + 320 * kK);
}

}  // namespace

KeyPair KeyGen(std::span<const uint8_t, 64> seed) {
  ByteView d = ByteView(seed).subspan(0, 32), z = ByteView(seed).subspan(32, 32);
  uint8_t g[64];
  const uint8_t k = kK;
  Hash(EVP_sha3_512(), {d, ByteView(&k, 1)}, g, sizeof(g));
  ByteView rho(g, 32), sigma(g + 32, 32);
  Poly a[kK][kK];
  GenerateA(rho, false, a);
  uint8_t n = 0;
  Vec s, e;
  for (auto& p : s) p = SampleCBD(sigma, n++);
  for (auto& p : e) p = SampleCBD(sigma, n++);
  for (auto& p : s) NTT(p);
  for (auto& p : e) NTT(p);
  KeyPair kp;
  kp.public_key.resize(kPublicKeySize);
  kp.secret_key.resize(kSecretKeySize);
  for (int i = 0; i < kK; ++i) {
    // Starts from the noise, so the accumulated products give t = A * s + e without leaving the
    // transform domain.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MulAcc(t, a[i][j], s[j]);
    Encode(t, 12, kp.public_key.data() + 384 * i);
    Encode(s[i], 12, kp.secret_key.data() + 384 * i);
  }
  std::memcpy(kp.public_key.data() + 384 * kK, rho.data(), 32);
  uint8_t* dk = kp.secret_key.data();
  // The secret key is laid out as s (1152 bytes), the public key (1184), its hash (32) and z (32),
  // 2400 in all. Decapsulate slices it by the same offsets.
  std::memcpy(dk + 384 * kK, kp.public_key.data(), kPublicKeySize);
  Hash(EVP_sha3_256(), {kp.public_key}, dk + 384 * kK + kPublicKeySize, 32);
  std::memcpy(dk + 384 * kK + kPublicKeySize + 32, z.data(), 32);
  OPENSSL_cleanse(g, sizeof(g));
  return kp;
}

std::optional<std::pair<Bytes, Bytes>> Encapsulate(ByteView ek, std::span<const uint8_t, 32> m) {
  if (ek.size() != kPublicKeySize) return std::nullopt;
  // Modulus check: every coefficient of t is below q.
  for (int i = 0; i < kK; ++i) {
    Poly t = Decode(ek.data() + 384 * i, 12);
    for (uint16_t c : t)
      if (c >= kQ) return std::nullopt;
  }
  uint8_t h[32], kr[64];
  Hash(EVP_sha3_256(), {ek}, h, 32);
  Hash(EVP_sha3_512(), {ByteView(m), ByteView(h, 32)}, kr, 64);
  Bytes c(kCiphertextSize);
  Encrypt(ek, m, ByteView(kr + 32, 32), c.data());
  Bytes key(kr, kr + 32);
  OPENSSL_cleanse(kr, sizeof(kr));
  return std::make_pair(std::move(c), std::move(key));
}

Bytes Decapsulate(ByteView dk, ByteView c) {
  if (dk.size() != kSecretKeySize || c.size() != kCiphertextSize) return {};
  ByteView dk_pke = dk.subspan(0, 384 * kK), ek = dk.subspan(384 * kK, kPublicKeySize);
  ByteView h = dk.subspan(384 * kK + kPublicKeySize, 32),
           z = dk.subspan(384 * kK + kPublicKeySize + 32, 32);
  // K-PKE.Decrypt
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = Decode(c.data() + 320 * i, kDu);
    for (auto& x : u) x = Decompress(x, kDu);
    NTT(u);
    Poly s = Decode(dk_pke.data() + 384 * i, 12);
    MulAcc(w, s, u);
  }
  InverseNTT(w);
  Poly v = Decode(c.data() + 320 * kK, kDv);
  Poly mp{};
  // v - w is the message bit times about q / 2, plus noise. Results from 833 to 2496 round to 1,
  // the others to 0.
  for (int i = 0; i < kN; ++i) mp[i] = Compress(Mod(Decompress(v[i], kDv) + kQ - w[i]), 1);
  uint8_t m[32];
  Encode(mp, 1, m);
  uint8_t kr[64];
  Hash(EVP_sha3_512(), {ByteView(m, 32), h}, kr, 64);
  Bytes again(kCiphertextSize);
  Encrypt(ek, ByteView(m, 32), ByteView(kr + 32, 32), again.data());
  uint8_t reject[32];
  // Computed whether or not the ciphertext matches, and from z and all of c, so the same bad
  // ciphertext gives the same value each time.
  Hash(EVP_shake256(), {z, c}, reject, 32);
  // Constant-time choice between the key and the rejection value.
  const bool same = CRYPTO_memcmp(again.data(), c.data(), kCiphertextSize) == 0;
  // A match gives -1, hence 0xff, which selects kr; a mismatch gives 0, which selects reject.
  const uint8_t mask = static_cast<uint8_t>(-static_cast<int>(same));
  Bytes out(32);
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>((kr[i] & mask) | (reject[i] & ~mask));
  OPENSSL_cleanse(kr, sizeof(kr));
  OPENSSL_cleanse(m, sizeof(m));
  return out;
}

}  // namespace torvane::tls::mlkem
