// The ciphers taken from Crypto++ (LEA in GCM, Rabbit), behind the Aead contract: the one file
// that includes its headers. Crypto++ reports misuse with exceptions; the sizes here are fixed,
// so one means a broken library and stops the process.
#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/lea.h>
#include <cryptopp/modes.h>
#include <cryptopp/rabbit.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common/crypto/aead.h"

namespace torvane::crypto {

namespace cryptopp {
namespace {

// Never returns, so the catch blocks that call it need no result of their own.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "crypto: Crypto++ %s failed\n", what);
  std::abort();
}

// GCM over a block cipher given as the template argument. Both directions are keyed once in the
// constructor, and each call then supplies its nonce. These calls change the state of enc_ and
// dec_, so one object must not serve two threads at once.
template <class Block>
class CryptoppGcm final : public Aead {
 public:
  explicit CryptoppGcm(std::span<const uint8_t> key) {
    try {
      // Each seal and open gives its own nonce; the one set here is never used.
      static const uint8_t unused_iv[12] = {};
      enc_.SetKeyWithIV(key.data(), key.size(), unused_iv, sizeof unused_iv);
      dec_.SetKeyWithIV(key.data(), key.size(), unused_iv, sizeof unused_iv);
    } catch (const std::exception&) {
      Broken("GCM key");
    }
  }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    try {
      // The tag goes right after the ciphertext, so dst needs room for n + 16 bytes.
      enc_.EncryptAndAuthenticate(dst, dst + n, 16, nonce, 12, ad.data(), ad.size(), src, n);
    } catch (const std::exception&) {
      Broken("GCM seal");
    }
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    // Input shorter than a tag cannot be valid, and without this test n - 16 would wrap to a huge
    // size.
    if (n < 16) return false;
    const size_t m = n - 16;
    uint8_t tag[16];
    std::memcpy(tag, src + m, 16);
    bool ok = false;
    try {
      ok = dec_.DecryptAndVerify(dst, tag, 16, nonce, 12, ad.data(), ad.size(), src, m);
    } catch (const std::exception&) {
      Broken("GCM open");
    }
    // Decryption writes dst before the tag's verdict is known, so a failed open wipes the
    // plaintext instead of leaving it to the caller.
    if (!ok) sodium_memzero(dst, m);
    return ok;
  }

 private:
  typename CryptoPP::GCM<Block>::Encryption enc_;
  typename CryptoPP::GCM<Block>::Decryption dec_;
};

// Rabbit encryption with a Poly1305 tag over the ciphertext. One cipher object serves both
// directions, since applying the keystream twice restores the data. Start must come first in each
// call: it sets the keystream to the nonce and leaves it at byte 32, where Xor goes on.
class RabbitPoly1305 final : public Aead {
 public:
  explicit RabbitPoly1305(std::span<const uint8_t> key) {
    static const uint8_t zero_iv[8] = {};
    try {
      // This only loads the key; Start replaces the IV before any keystream is taken.
      rabbit_.SetKeyWithIV(key.data(), key.size(), zero_iv, sizeof zero_iv);
    } catch (const std::exception&) {
      Broken("Rabbit key");
    }
  }
  size_t NonceSize() const override { return 8; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    uint8_t otk[32];
    Start(nonce, otk);
    Xor(src, n, dst);
    // The tag covers dst, the ciphertext, so it has to follow Xor.
    Tag(otk, ad, dst, n, dst + n);
  }

  bool Open(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    if (n < 16) return false;
    const size_t m = n - 16;
    uint8_t otk[32], tag[16];
    Start(nonce, otk);
    // The tag is checked before anything is decrypted, so a failed open leaves dst untouched. With
    // src equal to dst, Xor would also overwrite the ciphertext the tag needs.
    Tag(otk, ad, src, m, tag);
    if (crypto_verify_16(tag, src + m) != 0) return false;
    Xor(src, m, dst);
    return true;
  }

 private:
  // The keystream's first 32 bytes are the one-time Poly1305 key; the data follows them.
  void Start(const uint8_t* nonce, uint8_t otk[32]) {
    static const uint8_t zeros[32] = {};
    try {
      rabbit_.Resynchronize(nonce, 8);
      // Encrypting zeros yields the bare keystream.
      rabbit_.ProcessData(otk, zeros, 32);
    } catch (const std::exception&) {
      Broken("Rabbit IV");
    }
  }
  // Crypto++ 8.7's Rabbit gives a wrong result when the output is the input, so data sealed in
  // place goes through a copy.
  void Xor(const uint8_t* src, size_t n, uint8_t* dst) {
    if (src != dst) {
      if (n) rabbit_.ProcessData(dst, src, n);
      return;
    }
    uint8_t tmp[4096];
    // The cipher keeps its position between pieces, so the split does not alter the result: 10000
    // bytes go as 4096, 4096 and 1808.
    for (size_t done = 0; done < n;) {
      const size_t take = std::min(n - done, sizeof tmp);
      std::memcpy(tmp, src + done, take);
      rabbit_.ProcessData(dst + done, tmp, take);
      done += take;
    }
  }
  static void Tag(uint8_t otk[32], std::span<const uint8_t> ad, const uint8_t* ct, size_t n,
                  uint8_t out[16]) {
    // The MAC input is the associated data, zeros up to a multiple of 16, the ciphertext padded
    // likewise, then both lengths as 64-bit little-endian numbers. The lengths keep padding
    // distinct from data and fix where one part ends.
    static const uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, otk);
    crypto_onetimeauth_poly1305_update(&st, ad.data(), ad.size());
    // 20 bytes of associated data get 12 zeros; 32 bytes get none.
    if (ad.size() % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - ad.size() % 16);
    crypto_onetimeauth_poly1305_update(&st, ct, n);
    if (n % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - n % 16);
    uint8_t lens[16];
    for (int i = 0; i < 8; ++i) {
      lens[i] = static_cast<uint8_t>(uint64_t(ad.size()) >> (8 * i));
      lens[8 + i] = static_cast<uint8_t>(uint64_t(n) >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lens, 16);
    crypto_onetimeauth_poly1305_final(&st, out);
    // The one-time key must not authenticate a second message, so it is wiped here and the
    // caller's array is no longer usable.
    sodium_memzero(otk, 32);
  }

  CryptoPP::RabbitWithIV::Encryption rabbit_;
};

}  // namespace
}  // namespace cryptopp

AeadPtr NewLeaGcm(std::span<const uint8_t> key) {
  // Other lengths give nullptr here; passed on, they would make Crypto++ throw and end the process
  // in Broken.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return nullptr;
  return std::make_unique<cryptopp::CryptoppGcm<CryptoPP::LEA>>(key);
}

AeadPtr NewRabbitPoly1305(std::span<const uint8_t> key) {
  if (key.size() != 16) return nullptr;
  // sodium_init may be called repeatedly: it returns 1 when already set up, and only a negative
  // result is a failure.
  if (sodium_init() < 0) cryptopp::Broken("sodium_init");
  return std::make_unique<cryptopp::RabbitPoly1305>(key);
}

AeadPtr NewCryptoppAesGcmForTesting(std::span<const uint8_t> key) {
  // There is no length check here, so a key size AES does not accept ends in Broken, not in
  // nullptr.
  return std::make_unique<cryptopp::CryptoppGcm<CryptoPP::AES>>(key);
}

void LeaEncryptEcbForTesting(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out,
                             size_t n) {
  CryptoPP::ECB_Mode<CryptoPP::LEA>::Encryption e(key.data(), key.size());
  // ECB has no padding here, so n must be a multiple of the 16-byte block.
  e.ProcessData(out, in, n);
}

void RabbitKeystreamForTesting(std::span<const uint8_t> key, const uint8_t iv[8], uint8_t* out,
                               size_t n) {
  CryptoPP::RabbitWithIV::Encryption r;
  r.SetKeyWithIV(key.data(), key.size(), iv, 8);
  // The output starts at keystream byte 0, so it includes the 32 bytes that Start would take as
  // the Poly1305 key.
  const std::vector<uint8_t> zeros(n);
  r.ProcessData(out, zeros.data(), n);
}

}  // namespace torvane::crypto
