// Deoxys-II-256-128: the tweakable block cipher Deoxys-BC-384 (16 AES rounds, the subtweakeys
// from the tweak and the two key halves through the h permutation, the two LFSRs and the round
// constants) in the nonce-misuse-resistant mode: the tag from the associated data and the
// plaintext (prefixes 0010/0110 and 0000/0100 with the block number), sealed under prefix 0001
// with the nonce; then the data XORed with E(tag with its top bit set, XOR the block number) of
// 0x00 ‖ nonce. The key schedule is computed once per key; the tweak's permutations per block.
#include <sodium.h>

#include <cstring>

#include "core/common/crypto/aead.h"
#include "core/common/crypto/aes_block.h"

namespace torvane::crypto {

namespace deoxys {
namespace {

constexpr int kRounds = 16;
// Byte j of the result comes from byte kH[j] of the input.
constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
// h applied i times, for the tweak's part of each subtweakey.
struct HPowers {
  // Row i gives the source index for each byte after i steps, so a round can permute the original
  // tweak with one shuffle. For example p[1][0] is 1, and p[2][0] is p[1][1], which is 6.
  uint8_t p[kRounds + 1][16];
  constexpr HPowers() : p{} {
    for (int j = 0; j < 16; ++j) p[0][j] = static_cast<uint8_t>(j);
    for (int i = 1; i <= kRounds; ++i)
      for (int j = 0; j < 16; ++j) p[i][j] = p[i - 1][kH[j]];
  }
};
constexpr HPowers kHPow;
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// The key's part of the subtweakeys, with the round constants: TK2 and TK3 through their LFSRs
// and h, XORed.
void KeySchedule(const uint8_t key[32], uint8_t out[kRounds + 1][16]) {
  uint8_t tk2[16], tk3[16];
  // The second half of the key starts TK2 and the first half TK3; swapping them would give a
  // different cipher.
  std::memcpy(tk2, key + 16, 16);
  std::memcpy(tk3, key, 16);
  for (int i = 0; i <= kRounds; ++i) {
    if (i > 0) {
      uint8_t n2[16], n3[16];
      for (int j = 0; j < 16; ++j) {
        // The permutation and the LFSR step are done together, and the results go to n2 and n3
        // because later bytes still read the old values.
        const uint8_t a = tk2[kH[j]], b = tk3[kH[j]];
        // Shifts left and feeds bit 7 XOR bit 5 into bit 0: 0x80 becomes 0x01, while 0xA0 becomes
        // 0x40 because its two bits cancel.
        n2[j] = static_cast<uint8_t>((a << 1) | (((a >> 7) ^ (a >> 5)) & 1));
        // The mirror case shifts right and feeds bit 0 XOR bit 6 into bit 7: 0x01 becomes 0x80,
        // while 0x41 becomes 0x20.
        n3[j] = static_cast<uint8_t>((b >> 1) | (((b << 7) ^ (b << 1)) & 0x80));
      }
      std::memcpy(tk2, n2, 16);
      std::memcpy(tk3, n3, 16);
    }
    const uint8_t rc[16] = {1, 2, 4, 8, kRcon[i], kRcon[i], kRcon[i], kRcon[i]};
    for (int j = 0; j < 16; ++j) out[i][j] = tk2[j] ^ tk3[j] ^ rc[j];
  }
  sodium_memzero(tk2, sizeof tk2);
  sodium_memzero(tk3, sizeof tk3);
}

// The block cipher over a backend O that supplies the block type and its operations. The tweak's
// share of a subtweakey is only a byte permutation and is joined by XOR, which is why the key's
// share can be prepared once and reused for each tweak.
template <class O>
struct Cipher {
  using B = typename O::B;
  B k[kRounds + 1];
  explicit Cipher(const uint8_t ks[kRounds + 1][16]) {
    for (int i = 0; i <= kRounds; ++i) k[i] = O::Load(ks[i]);
  }
  B Encrypt(B tweak, B block) const {
    // Subtweakey 0 is XORed in before the first round, so 16 rounds use 17 subtweakeys.
    B s = O::Xor(block, O::Xor(tweak, k[0]));
    for (int i = 1; i <= kRounds; ++i) s = O::Enc(s, O::Xor(k[i], O::Shuffle(tweak, kHPow.p[i])));
    return s;
  }
  // Four independent blocks round by round, so that their AES rounds overlap in the pipeline.
  void Encrypt4(const uint8_t tweaks[64], const B in[4], B out[4]) const {
    // Each lane has its own tweak and gets the same result as Encrypt would give it.
    B t[4];
    for (int j = 0; j < 4; ++j) {
      t[j] = O::Load(tweaks + 16 * j);
      out[j] = O::Xor(in[j], O::Xor(t[j], k[0]));
    }
    for (int i = 1; i <= kRounds; ++i)
      for (int j = 0; j < 4; ++j)
        out[j] = O::Enc(out[j], O::Xor(k[i], O::Shuffle(t[j], kHPow.p[i])));
  }
};

void Tweak(uint8_t out[16], uint8_t prefix, uint64_t block) {
  // The prefix fills the high half of byte 0 and the block number is big-endian in bytes 8 to 15:
  // prefix 6 with block 2 gives 0x60, fourteen zero bytes and 0x02.
  std::memset(out, 0, 8);
  out[0] = static_cast<uint8_t>(prefix << 4);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(block >> (56 - 8 * i));
}

template <class O>
void Auth(const Cipher<O>& c, const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* msg,
          size_t n, uint8_t tag[16]) {
  using B = typename O::B;
  // The blocks are combined by XOR, which ignores order, so the block number in each tweak is what
  // ties a block to its position. This also lets four lanes be summed at once with the same
  // result.
  B acc = O::Zero();
  uint8_t tw[16];
  auto absorb = [&](const uint8_t* p, size_t len, uint8_t full, uint8_t partial) {
    size_t i = 0;
    for (; i + 64 <= len; i += 64) {
      uint8_t tws[64];
      B in[4], out[4];
      for (int j = 0; j < 4; ++j) {
        Tweak(tws + 16 * j, full, i / 16 + j);
        in[j] = O::Load(p + i + 16 * j);
      }
      c.Encrypt4(tws, in, out);
      acc = O::Xor(acc, O::Xor(O::Xor(out[0], out[1]), O::Xor(out[2], out[3])));
    }
    for (; i + 16 <= len; i += 16) {
      Tweak(tw, full, i / 16);
      acc = O::Xor(acc, c.Encrypt(O::Load(tw), O::Load(p + i)));
    }
    // A short last block gets 0x80 and then zeros, under its own prefix, so it cannot match a full
    // block with those same bytes. With 20 bytes, block 1 holds 4 bytes and the marker at index 4.
    // Exact multiples of 16 add no padded block.
    if (i < len) {
      uint8_t pad[16] = {};
      std::memcpy(pad, p + i, len - i);
      pad[len - i] = 0x80;
      Tweak(tw, partial, i / 16);
      acc = O::Xor(acc, c.Encrypt(O::Load(tw), O::Load(pad)));
    }
  };
  // The two inputs use different prefixes, so the same bytes count differently as associated data
  // and as message.
  absorb(ad.data(), ad.size(), 0x2, 0x6);
  absorb(msg, n, 0x0, 0x4);
  // The nonce enters only here, filling the 15 bytes after prefix 1. With both inputs empty, the
  // tag is the encryption of the zero accumulator.
  tw[0] = 0x10;
  std::memcpy(tw + 1, nonce, 15);
  O::Store(tag, c.Encrypt(O::Load(tw), acc));
}

template <class O>
void Stream(const Cipher<O>& c, const uint8_t* nonce, const uint8_t tag[16], const uint8_t* src,
            size_t n, uint8_t* dst) {
  using B = typename O::B;
  // The cipher input is the same for every block and only the tweak changes. The result is XORed
  // with the data, so this one function both seals and opens.
  uint8_t nb[16] = {};
  std::memcpy(nb + 1, nonce, 15);
  const B block = O::Load(nb);
  uint8_t base[16];
  std::memcpy(base, tag, 16);
  // The prefixes used in Auth are all below 8, so a set top bit keeps these tweaks apart from the
  // ones that make the tag.
  base[0] |= 0x80;
  uint64_t low = 0;
  for (int i = 0; i < 8; ++i) low = low << 8 | base[8 + i];
  uint8_t tw[16], ks[16];
  std::memcpy(tw, base, 8);
  size_t i = 0, j = 0;
  for (; i + 64 <= n; i += 64, j += 4) {
    uint8_t tws[64], out[64];
    const B in[4] = {block, block, block, block};
    B ks4[4];
    for (int q = 0; q < 4; ++q) {
      std::memcpy(tws + 16 * q, base, 8);
      // Only the low eight bytes of the tweak vary. If they end in 0x05, block 1 uses 0x04 there.
      const uint64_t t = low ^ (j + q);
      for (int b = 0; b < 8; ++b) tws[16 * q + 8 + b] = static_cast<uint8_t>(t >> (56 - 8 * b));
    }
    c.Encrypt4(tws, in, ks4);
    for (int q = 0; q < 4; ++q) O::Store(out + 16 * q, O::Xor(ks4[q], O::Load(src + i + 16 * q)));
    std::memcpy(dst + i, out, 64);
  }
  // j carries on from the batches: for 70 bytes, blocks 0 to 3 are done above and block 4 covers
  // the remaining 6 bytes here.
  for (; i < n; i += 16, ++j) {
    const uint64_t t = low ^ j;
    for (int b = 0; b < 8; ++b) tw[8 + b] = static_cast<uint8_t>(t >> (56 - 8 * b));
    O::Store(ks, c.Encrypt(O::Load(tw), block));
    const size_t take = n - i < 16 ? n - i : 16;
    for (size_t b = 0; b < take; ++b) dst[i + b] = src[i + b] ^ ks[b];
  }
}

template <class O>
void SealWith(const uint8_t ks[kRounds + 1][16], const uint8_t* nonce, std::span<const uint8_t> ad,
              const uint8_t* src, size_t n, uint8_t* dst) {
  const Cipher<O> c(ks);
  uint8_t tag[16];
  // The tag comes first because Stream needs it for its tweaks, and because sealing in place
  // overwrites the plaintext that Auth reads.
  Auth(c, nonce, ad, src, n, tag);
  Stream(c, nonce, tag, src, n, dst);
  std::memcpy(dst + n, tag, 16);
}

template <class O>
void OpenWith(const uint8_t ks[kRounds + 1][16], const uint8_t* nonce, std::span<const uint8_t> ad,
              const uint8_t* src, size_t n, const uint8_t tag[16], uint8_t* dst,
              uint8_t expected[16]) {
  const Cipher<O> c(ks);
  // The tag can only be recomputed from the plaintext, so decryption has to come first. On return
  // dst holds unverified data, and the caller must compare expected with the received tag before
  // releasing it.
  Stream(c, nonce, tag, src, n, dst);
  Auth(c, nonce, ad, dst, n, expected);
}

#if TORVANE_CRYPTO_X86
// Callers must see UseAesNi() return true before they enter this or OpenNi.
TORVANE_AESNI_ENTRY void SealNi(const uint8_t ks[kRounds + 1][16], const uint8_t* nonce,
                                std::span<const uint8_t> ad, const uint8_t* src, size_t n,
                                uint8_t* dst) {
  SealWith<aesblock::Ni>(ks, nonce, ad, src, n, dst);
}
TORVANE_AESNI_ENTRY void OpenNi(const uint8_t ks[kRounds + 1][16], const uint8_t* nonce,
                                std::span<const uint8_t> ad, const uint8_t* src, size_t n,
                                const uint8_t tag[16], uint8_t* dst, uint8_t expected[16]) {
  OpenWith<aesblock::Ni>(ks, nonce, ad, src, n, tag, dst, expected);
}
#endif

// Holds just the expanded key schedule, which Seal and Open read without changing it and the
// destructor wipes.
class DeoxysII final : public Aead {
 public:
  // KeySchedule reads 32 bytes without checking; NewDeoxysII guarantees that length.
  explicit DeoxysII(std::span<const uint8_t> key) { KeySchedule(key.data(), ks_); }
  ~DeoxysII() override { sodium_memzero(ks_, sizeof ks_); }
  size_t NonceSize() const override { return 15; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
#if TORVANE_CRYPTO_X86
    if (UseAesNi()) return SealNi(ks_, nonce, ad, src, n, dst);
#endif
    SealWith<aesblock::Soft>(ks_, nonce, ad, src, n, dst);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    // Keeps n - 16 from wrapping when the input is shorter than a tag.
    if (n < 16) return false;
    const size_t m = n - 16;
    uint8_t got[16], expected[16];
    std::memcpy(got, src + m, 16);
#if TORVANE_CRYPTO_X86
    if (UseAesNi())
      OpenNi(ks_, nonce, ad, src, m, got, dst, expected);
    else
#endif
      OpenWith<aesblock::Soft>(ks_, nonce, ad, src, m, got, dst, expected);
    // The comparison takes the same time wherever the tags differ, and on a mismatch all decrypted
    // bytes are erased before returning.
    if (sodium_memcmp(expected, got, 16) != 0) {
      sodium_memzero(dst, m);
      return false;
    }
    return true;
  }

 private:
  uint8_t ks_[kRounds + 1][16];
};

}  // namespace
}  // namespace deoxys

AeadPtr NewDeoxysII(std::span<const uint8_t> key) {
  if (key.size() != 32) return nullptr;
  return std::make_unique<deoxys::DeoxysII>(key);
}

}  // namespace torvane::crypto
