// Ascon-128 and Ascon-128a (v1.2): the 320-bit state of five big-endian 64-bit words, the
// permutation with 12 rounds at initialisation and finalisation and 6 (128) or 8 (128a) between
// blocks of 8 (128) or 16 (128a) bytes, padding with 0x80, the domain separation bit after the
// associated data, the tag the last two words XOR the key.
#include <sodium.h>

#include <bit>
#include <cstring>

#include "core/common/crypto/aead.h"

namespace torvane::crypto {

namespace ascon {
namespace {

// Packs n bytes (0 to 8) from the top of the word down and leaves the rest zero: bytes 01 02 with
// n = 2 give 0x0102000000000000. With n = 0 nothing is read and the result is 0.
uint64_t LoadBE(const uint8_t* p, size_t n = 8) {
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x |= uint64_t(p[i]) << (56 - 8 * i);
  return x;
}
void StoreBE(uint8_t* p, uint64_t x, size_t n = 8) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(x >> (56 - 8 * i));
}
// The padding bit right behind n bytes of a word.
uint64_t PadBit(size_t n) { return 0x80ull << (56 - 8 * n); }

// The words are held as native integers; byte order matters only in LoadBE and StoreBE.
struct State {
  uint64_t x[5];

  void Permute(int rounds) {
    // Shorter runs use the last rounds of the twelve, so the constants end alike: 12 rounds start
    // at 0xf0, 8 at 0xb4, 6 at 0x96, and each ends at 0x4b.
    for (int r = 12 - rounds; r < 12; ++r) {
      x[2] ^= static_cast<uint64_t>(0xf0 - r * 0x0f);
      x[0] ^= x[4];
      x[4] ^= x[3];
      x[2] ^= x[1];
      uint64_t t[5];
      // All five terms are taken before any word changes, since the substitution acts on the words
      // simultaneously.
      for (int i = 0; i < 5; ++i) t[i] = ~x[i] & x[(i + 1) % 5];
      for (int i = 0; i < 5; ++i) x[i] ^= t[(i + 1) % 5];
      x[1] ^= x[0];
      x[0] ^= x[4];
      x[3] ^= x[2];
      x[2] = ~x[2];
      x[0] ^= std::rotr(x[0], 19) ^ std::rotr(x[0], 28);
      x[1] ^= std::rotr(x[1], 61) ^ std::rotr(x[1], 39);
      x[2] ^= std::rotr(x[2], 1) ^ std::rotr(x[2], 6);
      x[3] ^= std::rotr(x[3], 10) ^ std::rotr(x[3], 17);
      x[4] ^= std::rotr(x[4], 7) ^ std::rotr(x[4], 41);
    }
  }
};

// Seal and Open both run Start, pass the data through the first kRate / 8 words, then call Finish.
// The state is local to each call; only the two key words persist. kRate has to be a multiple of
// 8.
template <size_t kRate, int kRounds>
class Ascon final : public Aead {
 public:
  explicit Ascon(std::span<const uint8_t> key)
      : k0_(LoadBE(key.data())), k1_(LoadBE(key.data() + 8)) {}
  ~Ascon() override {
    sodium_memzero(&k0_, sizeof k0_);
    sodium_memzero(&k1_, sizeof k1_);
  }
  size_t NonceSize() const override { return 16; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    State s = Start(nonce, ad);
    size_t i = 0;
    for (; i + kRate <= n; i += kRate) {
      for (size_t w = 0; w < kRate / 8; ++w) {
        s.x[w] ^= LoadBE(src + i + 8 * w);
        StoreBE(dst + i + 8 * w, s.x[w]);
      }
      s.Permute(kRounds);
    }
    // A last block is always padded, even with rest = 0, when only the padding bit enters word 0.
    // At rate 16 with rest = 11, word 0 takes 8 bytes and word 1 takes 3 plus the bit. No
    // permutation follows, because Finish starts with its own.
    const size_t rest = n - i;
    for (size_t w = 0; w < kRate / 8; ++w) {
      const size_t off = 8 * w;
      if (rest >= off + 8) {
        s.x[w] ^= LoadBE(src + i + off);
        StoreBE(dst + i + off, s.x[w]);
      } else {
        const size_t k = rest > off ? rest - off : 0;
        s.x[w] ^= LoadBE(src + i + off, k) ^ PadBit(k);
        StoreBE(dst + i + off, s.x[w], k);
        break;
      }
    }
    Finish(s, dst + n);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    if (n < 16) return false;
    const size_t m = n - 16;
    uint8_t got[16], expected[16];
    // The tag is copied before anything is written to dst.
    std::memcpy(got, src + m, 16);
    State s = Start(nonce, ad);
    size_t i = 0;
    for (; i + kRate <= m; i += kRate) {
      for (size_t w = 0; w < kRate / 8; ++w) {
        // The ciphertext word is read before the store, so dst may equal src, and it then becomes
        // the state word, just as in Seal.
        const uint64_t c = LoadBE(src + i + 8 * w);
        StoreBE(dst + i + 8 * w, s.x[w] ^ c);
        s.x[w] = c;
      }
      s.Permute(kRounds);
    }
    const size_t rest = m - i;
    for (size_t w = 0; w < kRate / 8; ++w) {
      const size_t off = 8 * w;
      if (rest >= off + 8) {
        const uint64_t c = LoadBE(src + i + off);
        StoreBE(dst + i + off, s.x[w] ^ c);
        s.x[w] = c;
      } else {
        const size_t k = rest > off ? rest - off : 0;
        const uint64_t c = LoadBE(src + i + off, k);
        StoreBE(dst + i + off, s.x[w] ^ c, k);
        // The ciphertext's bytes replace the state's first k bytes; the padding bit goes in.
        const uint64_t keep = k == 0 ? ~0ull : (~0ull >> (8 * k));
        // For k = 3, keep is 0x000000ffffffffff: the top three bytes come from c, and the padding
        // bit flips the top bit of the fourth.
        s.x[w] = (s.x[w] & keep) ^ c ^ PadBit(k);
        break;
      }
    }
    Finish(s, expected);
    // The plaintext is already in dst by now, so a mismatch has to wipe it before returning.
    if (sodium_memcmp(expected, got, 16) != 0) {
      sodium_memzero(dst, m);
      return false;
    }
    return true;
  }

 private:
  // Gives 0x80400c0600000000 for rate 8 with 6 rounds and 0x80800c0800000000 for rate 16 with 8,
  // so the two variants start from different states.
  static constexpr uint64_t kIV = (uint64_t(128) << 56) | (uint64_t(kRate * 8) << 48) |
                                  (uint64_t(12) << 40) | (uint64_t(kRounds) << 32);

  State Start(const uint8_t* nonce, std::span<const uint8_t> ad) const {
    State s{{kIV, k0_, k1_, LoadBE(nonce), LoadBE(nonce + 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    if (!ad.empty()) {
      size_t i = 0;
      const uint8_t* a = ad.data();
      for (; i + kRate <= ad.size(); i += kRate) {
        for (size_t w = 0; w < kRate / 8; ++w) s.x[w] ^= LoadBE(a + i + 8 * w);
        s.Permute(kRounds);
      }
      // Associated data that fills its blocks exactly still gets one more block holding just the
      // padding; empty data skips absorption altogether.
      const size_t rest = ad.size() - i;
      for (size_t w = 0; w < kRate / 8; ++w) {
        const size_t off = 8 * w;
        if (rest >= off + 8) {
          s.x[w] ^= LoadBE(a + i + off);
        } else {
          const size_t k = rest > off ? rest - off : 0;
          s.x[w] ^= LoadBE(a + i + off, k) ^ PadBit(k);
          break;
        }
      }
      s.Permute(kRounds);
    }
    // Applied even without associated data, to keep it separate from the message.
    s.x[4] ^= 1;
    return s;
  }

  void Finish(State& s, uint8_t tag[16]) const {
    // The key enters just behind the rate words: x[1] and x[2] at rate 8, x[2] and x[3] at rate
    // 16.
    s.x[kRate / 8] ^= k0_;
    s.x[kRate / 8 + 1] ^= k1_;
    s.Permute(12);
    StoreBE(tag, s.x[3] ^ k0_);
    StoreBE(tag + 8, s.x[4] ^ k1_);
  }

  uint64_t k0_, k1_;
};

}  // namespace
}  // namespace ascon

AeadPtr NewAscon128(std::span<const uint8_t> key) {
  // The constructor reads 16 bytes unchecked, so the length is tested here.
  if (key.size() != 16) return nullptr;
  return std::make_unique<ascon::Ascon<8, 6>>(key);
}
AeadPtr NewAscon128a(std::span<const uint8_t> key) {
  if (key.size() != 16) return nullptr;
  return std::make_unique<ascon::Ascon<16, 8>>(key);
}

}  // namespace torvane::crypto
