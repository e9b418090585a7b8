/*
 * Encrypts single blocks with TEA, XTEA and Twofish. Each constructor turns the key into words or
 * tables, and Encrypt then only reads them, so it changes no member. Encrypt loads the whole input
 * block before it writes, which lets in and out be the same buffer. Twofish does its costly work
 * up front: the q permutations feed TwofishChain, TwofishH builds the round keys from it, and the
 * same chain fills the tables that G looks up in each round.
 */
#include "core/transport/kcp/blocks.h"

#include <algorithm>
#include <vector>

namespace torvane::transport::kcp {

namespace {

constexpr uint32_t kDelta = 0x9e3779b9;

uint32_t TeaGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void TeaPut32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Twofish reads its words with the low byte first, the reverse of the TEA pair above, so the two
// sets of helpers cannot be swapped.
uint32_t TwofishGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void TwofishPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// n must lie between 1 and 31, since a shift by 32 is undefined; the callers use 1, 8 and 9.
uint32_t TwofishRol(uint32_t x, int n) { return x << n | x >> (32 - n); }
uint32_t TwofishRor(uint32_t x, int n) { return x >> n | x << (32 - n); }

// Twofish's fixed permutations q0 and q1, built from their 4-bit tables.
struct Q {
  uint8_t q[2][256];
  Q() {
    static const uint8_t t[2][4][16] = {
        {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
         {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
         {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
         {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
        {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
         {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
         {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
         {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};
    // Rotates within four bits: 1 becomes 8.
    auto ror4 = [](unsigned x) { return ((x >> 1) | (x << 3)) & 0xf; };
    for (int w = 0; w < 2; ++w)
      for (unsigned x = 0; x < 256; ++x) {
        unsigned a = x >> 4, b = x & 0xf;
        // Under the mask, 8 * a keeps only the lowest bit of a, moved to the top: 5 gives 40,
        // which leaves 8.
        unsigned a1 = a ^ b, b1 = (a ^ ror4(b) ^ (8 * a)) & 0xf;
        unsigned a2 = t[w][0][a1], b2 = t[w][1][b1];
        unsigned a3 = a2 ^ b2, b3 = (a2 ^ ror4(b2) ^ (8 * a2)) & 0xf;
        unsigned a4 = t[w][2][a3], b4 = t[w][3][b3];
        q[w][x] = static_cast<uint8_t>(b4 << 4 | a4);
      }
  }
};
// Built on first use, and the language guarantees that threads arriving together wait for a single
// construction.
const Q& Qt() {
  static const Q q;
  return q;
}

// Multiplies in GF(2^8) by shifting and adding. poly includes the x^8 term, so the XOR also clears
// the bit that overflowed: 0x80 times 2 under 0x169 is 0x100 ^ 0x169 = 0x69. The two matrices use
// different polynomials, hence the parameter.
uint8_t GfMul(uint8_t a, uint8_t b, unsigned poly) {
  unsigned r = 0, x = a;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
  }
  return static_cast<uint8_t>(r);
}

constexpr uint8_t kMds[4][4] = {{0x01, 0xEF, 0x5B, 0x5B},
                                {0x5B, 0xEF, 0xEF, 0x01},
                                {0xEF, 0x5B, 0x01, 0xEF},
                                {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Column i of the MDS matrix times y, as a word.
uint32_t MdsColumn(int i, uint8_t y) {
  uint32_t z = 0;
  for (int r = 0; r < 4; ++r) z |= static_cast<uint32_t>(GfMul(kMds[r][i], y, 0x169)) << (8 * r);
  return z;
}

// The byte-wise permutation chain of h for byte i of x, with the key words l[0..k-1].
uint8_t TwofishChain(int i, uint8_t y, const uint32_t* l, int k) {
  const auto& q = Qt().q;
  auto b = [&](int j) { return static_cast<uint8_t>(l[j] >> (8 * i)); };
  // Which permutation each stage uses, per byte: stage for L3, for L2, for L1, for L0, final.
  static const int order[4][5] = {
      {1, 1, 0, 0, 1}, {0, 1, 1, 0, 0}, {0, 0, 0, 1, 1}, {1, 0, 1, 1, 0}};
  const int* o = order[i];
  if (k == 4) y = q[o[0]][y] ^ b(3);
  if (k >= 3) y = q[o[1]][y] ^ b(2);
  y = q[o[2]][y] ^ b(1);
  y = q[o[3]][y] ^ b(0);
  return q[o[4]][y];
}

uint32_t TwofishH(uint32_t x, const uint32_t* l, int k) {
  uint32_t z = 0;
  for (int i = 0; i < 4; ++i)
    z ^= MdsColumn(i, TwofishChain(i, static_cast<uint8_t>(x >> (8 * i)), l, k));
  return z;
}

}  // namespace

Tea::Tea(std::span<const uint8_t, 16> key, int rounds) : rounds_(rounds) {
  for (int i = 0; i < 4; ++i) k_[i] = TeaGet32(key.data() + 4 * i);
}

void Tea::Encrypt(const uint8_t* in, uint8_t* out) const {
  uint32_t v0 = TeaGet32(in), v1 = TeaGet32(in + 4), sum = 0;
  // One pass updates both halves, so 16 rounds make 8 passes. The second line needs the v0 just
  // computed.
  for (int i = 0; i < rounds_ / 2; ++i) {
    sum += kDelta;
    v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
    v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
  }
  TeaPut32(out, v0);
  TeaPut32(out + 4, v1);
}

Xtea::Xtea(std::span<const uint8_t, 16> key) {
  for (int i = 0; i < 4; ++i) k_[i] = TeaGet32(key.data() + 4 * i);
}

void Xtea::Encrypt(const uint8_t* in, uint8_t* out) const {
  uint32_t v0 = TeaGet32(in), v1 = TeaGet32(in + 4), sum = 0;
  for (int i = 0; i < 32; ++i) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k_[sum & 3]);
    // The sum has to grow between the two halves, as each picks its key word from it: the first
    // pass uses k_[0] while the sum is 0, then k_[3] from bits 11 and 12 of the new sum.
    sum += kDelta;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k_[(sum >> 11) & 3]);
  }
  TeaPut32(out, v0);
  TeaPut32(out + 4, v1);
}

Twofish::Twofish(std::span<const uint8_t> key) {
  // A 20-byte key is padded with zeros to 24, which makes k = 3 units of eight bytes.
  const size_t n = key.size() <= 16 ? 16 : key.size() <= 24 ? 24 : 32;
  std::vector<uint8_t> kb(n, 0);
  std::copy_n(key.begin(), std::min(key.size(), n), kb.begin());
  const int k = static_cast<int>(n / 8);
  uint32_t me[4] = {}, mo[4] = {}, s[4] = {};
  // Each unit gives one word to the even list, one to the odd list and, through the RS matrix, one
  // to s.
  for (int i = 0; i < k; ++i) {
    me[i] = TwofishGet32(&kb[8 * i]);
    mo[i] = TwofishGet32(&kb[8 * i + 4]);
    uint32_t w = 0;
    for (int r = 0; r < 4; ++r) {
      uint8_t acc = 0;
      for (int c = 0; c < 8; ++c) acc ^= GfMul(kRs[r][c], kb[8 * i + c], 0x14D);
      w |= static_cast<uint32_t>(acc) << (8 * r);
    }
    s[k - 1 - i] = w;  // the S words are used in reverse order
  }
  constexpr uint32_t rho = 0x01010101;
  // Multiplying by rho repeats an index in all four bytes: i = 3 gives 0x06060606 and 0x07070707.
  // Of the 40 words, 0 to 3 are mixed into the input, 4 to 7 into the output, and the rest serve
  // two per round.
  for (uint32_t i = 0; i < 20; ++i) {
    const uint32_t a = TwofishH(2 * i * rho, me, k);
    const uint32_t b = TwofishRol(TwofishH((2 * i + 1) * rho, mo, k), 8);
    k_[2 * i] = a + b;
    k_[2 * i + 1] = TwofishRol(a + 2 * b, 9);
  }
  // Joins the key-dependent chain and the matrix column in one table per byte position, so that
  // G(x) equals TwofishH(x, s, k) with four lookups.
  for (int i = 0; i < 4; ++i)
    for (unsigned x = 0; x < 256; ++x)
      s_[i][x] = MdsColumn(i, TwofishChain(i, static_cast<uint8_t>(x), s, k));
}

void Twofish::Encrypt(const uint8_t* in, uint8_t* out) const {
  uint32_t r0 = TwofishGet32(in) ^ k_[0], r1 = TwofishGet32(in + 4) ^ k_[1],
           r2 = TwofishGet32(in + 8) ^ k_[2], r3 = TwofishGet32(in + 12) ^ k_[3];
  for (int round = 0; round < 16; ++round) {
    const uint32_t t0 = G(r0), t1 = G(TwofishRol(r1, 8));
    const uint32_t f0 = t0 + t1 + k_[2 * round + 8];
    const uint32_t f1 = t0 + 2 * t1 + k_[2 * round + 9];
    const uint32_t n2 = TwofishRor(r2 ^ f0, 1), n3 = TwofishRol(r3, 1) ^ f1;
    r2 = r0;
    r3 = r1;
    r0 = n2;
    r1 = n3;
  }
  // The loop swaps the halves after the last round too; writing r2 and r3 first undoes that swap.
  TwofishPut32(out, r2 ^ k_[4]);
  TwofishPut32(out + 4, r3 ^ k_[5]);
  TwofishPut32(out + 8, r0 ^ k_[6]);
  TwofishPut32(out + 12, r1 ^ k_[7]);
}

}  // namespace torvane::transport::kcp
