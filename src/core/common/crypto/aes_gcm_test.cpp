#include "core/common/crypto/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "core/common/crypto/aes_block.h"

namespace torvane::crypto {
namespace {

// libcrypto's AES-GCM: the reference every result is compared with.
std::vector<uint8_t> EvpSeal(std::span<const uint8_t> key, const uint8_t nonce[12],
                             std::span<const uint8_t> aad, std::span<const uint8_t> in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  std::vector<uint8_t> out(in.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nonce), 1);
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!in.empty()) EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, out.data() + in.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (n) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

// Sizes around every step of the wide path (16 blocks, 4 blocks, one block, a partial block)
// and the Shadowsocks, VMess and TLS record sizes; both key sizes; with and without associated
// data; sealed apart and in place, then opened back, and every tampered byte refused.
TEST(AesGcmVec, AgreesWithLibcryptoAndRefusesTamperedRecords) {
  if (!AesGcmVec::Available()) {
    // A processor without the instructions has no vector form: every caller keeps libcrypto's.
    EXPECT_FALSE(AesGcmVec::New(Random(16)));
    EXPECT_FALSE(AesGcmVec::New(Random(32)));
    return;
  }
  const size_t sizes[] = {0,   1,   15,  16,   17,   63,   64,   65,    255,   256,  257,
                          300, 511, 512, 1000, 4095, 4096, 4111, 16383, 16384, 16401};
  for (size_t key_size : {16u, 32u}) {
    const auto key = Random(key_size);
    auto g = AesGcmVec::New(key);
    ASSERT_TRUE(g);
    for (size_t aad_size : {0u, 5u, 13u, 40u}) {
      const auto aad = Random(aad_size);
      for (size_t n : sizes) {
        SCOPED_TRACE(::testing::Message()
                     << "key " << key_size << " aad " << aad_size << " n " << n);
        const auto nonce = Random(12);
        const auto plain = Random(n);
        const auto want = EvpSeal(key, nonce.data(), aad, plain);
        std::vector<uint8_t> got(n + 16);
        g->Seal(nonce.data(), aad, plain.data(), n, got.data(), got.data() + n);
        ASSERT_EQ(got, want);
        std::vector<uint8_t> in_place = plain;
        in_place.resize(n + 16);
        g->Seal(nonce.data(), aad, in_place.data(), n, in_place.data(), in_place.data() + n);
        ASSERT_EQ(in_place, want);

        // A record's plaintext in two pieces (the data, then a content type byte or more).
        for (size_t tail_size : {1u, 17u}) {
          const auto tail = Random(tail_size);
          auto whole = plain;
          whole.insert(whole.end(), tail.begin(), tail.end());
          const auto want_whole = EvpSeal(key, nonce.data(), aad, whole);
          std::vector<uint8_t> two(whole.size() + 16);
          g->Seal(nonce.data(), aad, plain.data(), n, two.data(), two.data() + whole.size(), tail);
          ASSERT_EQ(two, want_whole);
        }

        std::vector<uint8_t> opened(n);
        ASSERT_TRUE(g->Open(nonce.data(), aad, want.data(), n, opened.data(), want.data() + n));
        ASSERT_EQ(opened, plain);
        ASSERT_TRUE(
            g->Open(nonce.data(), aad, in_place.data(), n, in_place.data(), in_place.data() + n));
        ASSERT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));

        // A flipped bit anywhere (ciphertext, tag, associated data) is refused, and nothing of
        // the plaintext is left behind.
        for (size_t at : {size_t{0}, n / 2, n + 15}) {
          if (at >= n + 16) continue;
          auto bad = want;
          bad[at] ^= 0x20;
          std::vector<uint8_t> out(n, 0xaa);
          EXPECT_FALSE(g->Open(nonce.data(), aad, bad.data(), n, out.data(), bad.data() + n));
          EXPECT_EQ(out, std::vector<uint8_t>(n, 0));
        }
        if (aad_size) {
          auto bad_aad = aad;
          bad_aad[0] ^= 1;
          std::vector<uint8_t> out(n);
          EXPECT_FALSE(g->Open(nonce.data(), bad_aad, want.data(), n, out.data(), want.data() + n));
        }
      }
    }
  }
}

TEST(AesGcmVec, OnlyWhereItRunsAndForItsKeySizes) {
  EXPECT_FALSE(AesGcmVec::New(Random(24)));
  UseCryptoFormsForTesting(CryptoForms::NoAvx);
  EXPECT_FALSE(AesGcmVec::Available());
  EXPECT_FALSE(AesGcmVec::New(Random(16)));
  UseCryptoFormsForTesting(CryptoForms::Best);
}

}  // namespace
}  // namespace torvane::crypto
