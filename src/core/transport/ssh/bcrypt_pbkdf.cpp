/*
 * Stretches a password and salt into a key by running an expensive Blowfish-based hash many times
 * per output block. BcryptPbkdf hashes the password once, then for each block number calls
 * BcryptHash for every round and XORs the results together. BcryptHash builds a new Blowfish
 * state, keys it repeatedly from both digests and enciphers a fixed text with it. The starting
 * state comes from InitialState, which is computed on first use and shared read-only afterwards.
 */
#include "core/transport/ssh/bcrypt_pbkdf.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace torvane::transport::ssh {

namespace {

// 18 P-array words and four S-boxes of 256 words: 1042 words, or 33344 bits of the fraction.
constexpr size_t kStateWords = 18 + 4 * 256;

// Blowfish starts from the hexadecimal digits of pi's fraction (P-array, then S-boxes). They
// are computed once with Machin's formula, pi = 16 atan(1/5) - 4 atan(1/239), in fixed point.
const std::array<uint32_t, kStateWords>& InitialState() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // slow computation runs on the first call only.
  static const std::array<uint32_t, kStateWords> state = [] {
    constexpr int kBits = static_cast<int>(kStateWords) * 32;
    // Each division drops less than one unit in the last place. The series for 1/5 runs for some
    // 7200 terms, so the summed error stays far below these 64 extra bits.
    constexpr int kGuard = 64;
    BN_CTX* ctx = BN_CTX_new();
    // 2^(kBits + kGuard) * atan(1/x), by the alternating series.
    auto atan_inv = [&](BN_ULONG x) {
      BIGNUM* sum = BN_new();
      BIGNUM* term = BN_new();
      BIGNUM* t = BN_new();
      BN_one(term);
      BN_lshift(term, term, kBits + kGuard);
      BN_div_word(term, x);
      BN_copy(sum, term);
      // Integer division brings term to zero once it falls below one unit, which ends the series.
      for (BN_ULONG k = 1; !BN_is_zero(term); ++k) {
        BN_div_word(term, x * x);
        // term must keep the bare power of 1/x for the next step, so the division by 2k + 1 is
        // done on a copy.
        BN_copy(t, term);
        BN_div_word(t, 2 * k + 1);
        if (k % 2) {
          BN_sub(sum, sum, t);
        } else {
          BN_add(sum, sum, t);
        }
      }
      BN_free(term);
      BN_free(t);
      return sum;
    };
    BIGNUM* a = atan_inv(5);
    BIGNUM* b = atan_inv(239);
    BN_mul_word(a, 16);
    BN_mul_word(b, 4);
    BN_sub(a, a, b);
    // Drop the guard bits and the integer part 3.
    BN_rshift(a, a, kGuard);
    BN_mask_bits(a, kBits);
    std::vector<uint8_t> bytes(kStateWords * 4);
    BN_bn2binpad(a, bytes.data(), static_cast<int>(bytes.size()));
    BN_free(a);
    BN_free(b);
    BN_CTX_free(ctx);
    std::array<uint32_t, kStateWords> s{};
    // Words are taken big-endian, so the first one is 0x243f6a88, from pi = 3.243f6a88... in
    // hexadecimal.
    for (size_t i = 0; i < kStateWords; ++i)
      s[i] = uint32_t{bytes[4 * i]} << 24 | uint32_t{bytes[4 * i + 1]} << 16 |
             uint32_t{bytes[4 * i + 2]} << 8 | bytes[4 * i + 3];
    return s;
  }();
  return state;
}

struct Blowfish {
  uint32_t P[18];
  uint32_t S[4][256];

  Blowfish() {
    const auto& init = InitialState();
    std::memcpy(P, init.data(), sizeof P);
    std::memcpy(S, init.data() + 18, sizeof S);
  }
  // The additions wrap at 32 bits and mix with the XOR, so the order of the three steps matters.
  uint32_t F(uint32_t x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xff]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
  }
  // Each pass does two rounds with l and r exchanging roles, which saves a swap per round; the one
  // at the end puts the halves in output order.
  void Encipher(uint32_t& l, uint32_t& r) const {
    for (int i = 0; i < 16; i += 2) {
      l ^= P[i];
      r ^= F(l);
      r ^= P[i + 1];
      l ^= F(r);
    }
    l ^= P[16];
    r ^= P[17];
    std::swap(l, r);
  }
  // Four bytes of data as a big-endian word, cycling through data.
  static uint32_t Word(std::span<const uint8_t> data, size_t& j) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      w = w << 8 | data[j];
      j = (j + 1) % data.size();
    }
    return w;
  }
  // The key schedule, with the salt mixed into every block (salt empty: the plain schedule).
  void Expand(std::span<const uint8_t> salt, std::span<const uint8_t> key) {
    size_t j = 0;
    for (uint32_t& p : P) p ^= Word(key, j);
    // The salt is read from its own start, not from where the key stopped.
    j = 0;
    uint32_t l = 0, r = 0;
    auto next = [&](uint32_t& a, uint32_t& b) {
      if (!salt.empty()) {
        l ^= Word(salt, j);
        r ^= Word(salt, j);
      }
      Encipher(l, r);
      a = l;
      b = r;
    };
    // The state is replaced while Encipher is using it, and l and r carry over from pair to pair.
    // All 521 steps therefore depend on the ones before and must keep this order.
    for (int i = 0; i < 18; i += 2) next(P[i], P[i + 1]);
    for (auto& box : S)
      for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
  }
};

// The bcrypt hash of the SHA-512 digests of password and salt.
void BcryptHash(const uint8_t pass[64], const uint8_t salt[64], uint8_t out[32]) {
  Blowfish bf;
  bf.Expand(std::span(salt, 64), std::span(pass, 64));
  for (int i = 0; i < 64; ++i) {
    bf.Expand({}, std::span(salt, 64));
    bf.Expand({}, std::span(pass, 64));
  }
  static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
  // The length is given as 32 to leave out the literal's closing NUL.
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(kText), 32);
  uint32_t words[8];
  size_t j = 0;
  for (auto& w : words) w = Blowfish::Word(text, j);
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 8; k += 2) bf.Encipher(words[k], words[k + 1]);
  // Words were read big-endian but go out little-endian: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = static_cast<uint8_t>(words[i] >> 24);
    out[4 * i + 2] = static_cast<uint8_t>(words[i] >> 16);
    out[4 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    out[4 * i + 0] = static_cast<uint8_t>(words[i]);
  }
  OPENSSL_cleanse(&bf, sizeof bf);
}

}  // namespace

uint32_t BlowfishInitialWord(size_t i) { return InitialState().at(i); }

bool BcryptPbkdf(std::string_view password, std::span<const uint8_t> salt, std::span<uint8_t> key,
                 unsigned rounds) {
  constexpr size_t kOut = 32;
  if (rounds < 1 || password.empty() || salt.empty() || key.empty() || key.size() > kOut * kOut ||
      salt.size() > (1 << 20))
    return false;
  // stride is the number of blocks and amount the bytes taken from each. A 48-byte key gives 2 and
  // 24: block 1 fills the even positions, block 2 the odd ones.
  const size_t stride = (key.size() + kOut - 1) / kOut;
  size_t amount = (key.size() + stride - 1) / stride;
  uint8_t pass_hash[64], salt_hash[64], out[kOut], tmp[kOut];
  SHA512(reinterpret_cast<const uint8_t*>(password.data()), password.size(), pass_hash);
  std::vector<uint8_t> counted(salt.begin(), salt.end());
  counted.resize(salt.size() + 4);
  size_t left = key.size();
  for (uint32_t count = 1; left > 0; ++count) {
    counted[salt.size()] = static_cast<uint8_t>(count >> 24);
    counted[salt.size() + 1] = static_cast<uint8_t>(count >> 16);
    counted[salt.size() + 2] = static_cast<uint8_t>(count >> 8);
    counted[salt.size() + 3] = static_cast<uint8_t>(count);
    SHA512(counted.data(), counted.size(), salt_hash);
    BcryptHash(pass_hash, salt_hash, tmp);
    std::memcpy(out, tmp, kOut);
    // Round one is already in out, so i starts at 1. Each further round uses the hash of the
    // previous output as its salt.
    for (unsigned i = 1; i < rounds; ++i) {
      SHA512(tmp, kOut, salt_hash);
      BcryptHash(pass_hash, salt_hash, tmp);
      for (size_t k = 0; k < kOut; ++k) out[k] ^= tmp[k];
    }
    // Unlike PBKDF2, the bytes of one block are spread across the key.
    amount = std::min(amount, left);
    size_t i = 0;
    for (; i < amount; ++i) {
      const size_t dest = i * stride + (count - 1);
      // Happens when the key does not divide evenly: for 97 bytes, stride is 4 and amount 25, and
      // block 2 would put its last byte at position 97.
      if (dest >= key.size()) break;
      key[dest] = out[i];
    }
    // i counts the bytes really stored, so the loop ends exactly when the key is full.
    left -= i;
  }
  OPENSSL_cleanse(pass_hash, sizeof pass_hash);
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(tmp, sizeof tmp);
  return true;
}

}  // namespace torvane::transport::ssh
