/*
 * Checks authenticated ciphers against reference vectors and against other implementations.
 * Tables() gives the factories one common signature, and the AllForms tests use them once under
 * each crypto form, which the fixture selects before the test body and resets after it. LEA-GCM is
 * covered in steps: the block cipher alone against a vector file, the GCM wiring over AES against
 * libcrypto, then both together by sealing and opening. Wrong key lengths must yield a null
 * pointer.
 */
#include "core/common/crypto/aead.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/common/crypto/aead_vectors_test.h"
#include "core/common/crypto/aes_block.h"
#include "testing/bytes.h"
#include "testing/skip.h"

namespace torvane::crypto::aead_test {
namespace {

using torvane::testing::Unhex;

// Every form: AES-NI with AVX, AES-NI alone and the portable one, restored afterwards.
class AllForms : public ::testing::TestWithParam<CryptoForms> {
 protected:
  // The form is selected before the test body runs, so the ciphers a test builds are created under
  // it.
  void SetUp() override { UseCryptoFormsForTesting(GetParam()); }
  // GoogleTest calls this even after a failed ASSERT has left the test body, so the tests that
  // follow do not inherit a slower form.
  void TearDown() override { UseCryptoFormsForTesting(CryptoForms::Best); }
};

// One row pairs a set of vectors with the factory that must reproduce them; name only labels
// failures.
struct Table {
  const char* name;
  std::span<const vectors::Seal> cases;
  // Takes the tag size for each row, also where the factory has a fixed one and ignores it. The
  // TagSize() check in the test then catches a vector whose tag does not fit the cipher.
  std::function<AeadPtr(std::span<const uint8_t>, size_t tag)> make;
};

std::vector<Table> Tables() {
  // The nonce length is fixed per row and must match the row's vectors, because Seal and Open take
  // a bare pointer and cannot check it. It is captured by value since the inner function outlives
  // this call.
  auto aez = [](size_t nonce) {
    return [nonce](std::span<const uint8_t> k, size_t tag) { return NewAez(k, nonce, tag); };
  };
  auto fixed = [](AeadPtr (*f)(std::span<const uint8_t>)) {
    return [f](std::span<const uint8_t> k, size_t) { return f(k); };
  };
  return {
      {"aes-128-gcm-siv", vectors::kAes128GcmSiv, fixed(NewAesGcmSiv)},
      {"aes-256-gcm-siv", vectors::kAes256GcmSiv, fixed(NewAesGcmSiv)},
      {"aegis-128l", vectors::kAegis128L, NewAegis128L},
      {"aegis-256", vectors::kAegis256, NewAegis256},
      {"aez-384", vectors::kAez384, aez(12)},
      {"aez ad", vectors::kAezAd, aez(16)},
      {"aez other key", vectors::kAezOtherKey, aez(12)},
      {"aez tau 4", vectors::kAezTau4, aez(12)},
      {"aez tau 0", vectors::kAezTau0, aez(12)},
      {"deoxys-ii", vectors::kDeoxysII, fixed(NewDeoxysII)},
      {"ascon128", vectors::kAscon128, fixed(NewAscon128)},
      {"ascon128a", vectors::kAscon128a, fixed(NewAscon128a)},
      {"rabbit128-poly1305", vectors::kRabbitPoly1305, fixed(NewRabbitPoly1305)},
  };
}

// Every seal matches the reference, out of place and in place; it opens both ways; one flipped
// bit anywhere in the sealed bytes (when there is a tag) or a wrong nonce fails the open.
TEST_P(AllForms, SealsMatchReferenceImplementations) {
  for (const Table& t : Tables()) {
    for (const auto& v : t.cases) {
      const auto key = Unhex(v.key), nonce = Unhex(v.nonce), ad = Unhex(v.ad),
                 pt = Unhex(v.plaintext), sealed = Unhex(v.sealed);
      SCOPED_TRACE(::testing::Message()
                   << t.name << ": " << pt.size() << " bytes, ad " << ad.size());
      AeadPtr a = t.make(key, v.tag_size);
      ASSERT_TRUE(a);
      ASSERT_EQ(a->TagSize(), v.tag_size);
      std::vector<uint8_t> out(pt.size() + v.tag_size);
      a->Seal(nonce.data(), ad, pt.data(), pt.size(), out.data());
      EXPECT_EQ(testing::Hex(out), v.sealed);
      // The resize makes room for the tag and may move the buffer, so it has to come before data()
      // is taken. The same pointer then serves as source and destination.
      std::vector<uint8_t> inplace = pt;
      inplace.resize(pt.size() + v.tag_size);
      a->Seal(nonce.data(), ad, inplace.data(), pt.size(), inplace.data());
      EXPECT_EQ(testing::Hex(inplace), v.sealed);

      std::vector<uint8_t> opened(pt.size());
      EXPECT_TRUE(a->Open(nonce.data(), ad, sealed.data(), sealed.size(), opened.data()));
      EXPECT_EQ(opened, pt);
      inplace = sealed;
      EXPECT_TRUE(a->Open(nonce.data(), ad, inplace.data(), inplace.size(), inplace.data()));
      // Only the first pt.size() bytes are plaintext; the buffer still has the tag's length at its
      // end, which is left out of the comparison.
      EXPECT_EQ(std::vector<uint8_t>(inplace.begin(), inplace.begin() + pt.size()), pt);

      // With an expansion of 0 there is no tag that could fail, and tag_size - 1 below would have
      // no valid value.
      if (v.tag_size < 16) continue;  // short expansions authenticate weakly by design
      // The three places are the first byte, the middle and the last byte, which lies in the tag.
      // For 100 bytes with a 16-byte tag they are 0, 58 and 115; for an empty message all three
      // fall in the tag. Each pass starts from a fresh copy, so just one bit is wrong.
      for (size_t at : {size_t(0), sealed.size() / 2, sealed.size() - 1}) {
        auto bad = sealed;
        bad[at] ^= 0x20;
        EXPECT_FALSE(a->Open(nonce.data(), ad, bad.data(), bad.size(), opened.data())) << at;
      }
      auto other = nonce;
      other[0] ^= 1;
      EXPECT_FALSE(a->Open(other.data(), ad, sealed.data(), sealed.size(), opened.data()));
      // An input shorter than the tag, such as 15 bytes for a 16-byte tag, must be refused before
      // the plaintext length is worked out, since 15 - 16 wraps around in size_t.
      EXPECT_FALSE(a->Open(nonce.data(), ad, sealed.data(), v.tag_size - 1, opened.data()));
    }
  }
}

// The 16-byte AEGIS tags come from the same final state as the 32-byte ones the reference
// gives: the ciphertext is the same, and the short tag seals and opens on its own.
TEST_P(AllForms, AegisShortTagsShareTheCiphertext) {
  using Make = AeadPtr (*)(std::span<const uint8_t>, size_t);
  const std::pair<std::span<const vectors::Seal>, Make> forms[] = {
      {vectors::kAegis128L, NewAegis128L}, {vectors::kAegis256, NewAegis256}};
  for (auto [cases, make] : forms) {
    for (const auto& v : cases) {
      const auto key = Unhex(v.key), nonce = Unhex(v.nonce), ad = Unhex(v.ad),
                 pt = Unhex(v.plaintext);
      // The tag size is 16 here whatever the vector says. It is passed explicitly because default
      // arguments do not apply through a function pointer.
      AeadPtr a = make(key, 16);
      std::vector<uint8_t> out(pt.size() + 16);
      a->Seal(nonce.data(), ad, pt.data(), pt.size(), out.data());
      // Two hex digits stand for one byte, so a 10-byte message is compared over the first 20
      // digits of the reference and its longer tag is left out.
      EXPECT_EQ(testing::Hex(std::span(out).first(pt.size())),
                std::string(v.sealed).substr(0, 2 * pt.size()));
      std::vector<uint8_t> opened(pt.size());
      EXPECT_TRUE(a->Open(nonce.data(), ad, out.data(), out.size(), opened.data()));
      out.back() ^= 1;
      EXPECT_FALSE(a->Open(nonce.data(), ad, out.data(), out.size(), opened.data()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, AllForms,
                         ::testing::Values(CryptoForms::Best, CryptoForms::NoAvx,
                                           CryptoForms::Portable),
                         [](const auto& info) {
                           // The names become part of the test names and must differ. Any value
                           // other than the first two is called "Portable", so a fourth form needs
                           // a branch of its own.
                           return info.param == CryptoForms::Best    ? "Best"
                                  : info.param == CryptoForms::NoAvx ? "NoAvx"
                                                                     : "Portable";
                         });

// LEA alone against Crypto++'s own LEA vectors (the reference test vectors of the cipher), the
// file's ECB section.
TEST(LeaGcm, BlockCipherMatchesReferenceVectors) {
  std::ifstream in("/usr/share/crypto++/TestVectors/lea.txt");
  if (!in) TORVANE_SKIP_WITHOUT_PEER() << "libcrypto++-utils (TestVectors/lea.txt) is missing";
  std::string line;
  std::vector<uint8_t> key, plain;
  int checked = 0;
  bool ecb = false;
  while (std::getline(in, line)) {
    // Each Name line switches the section on or off, so the vectors of other modes are passed
    // over.
    if (line.rfind("Name:", 0) == 0) ecb = line.find("/ECB") != std::string::npos;
    if (!ecb) continue;
    // Returns nothing unless the line starts with the tag. Otherwise it keeps the hex digits and
    // drops spaces and other separators. The cast is needed because isxdigit is undefined for
    // negative char values.
    auto value = [&](std::string_view tag) -> std::optional<std::vector<uint8_t>> {
      if (line.rfind(tag, 0) != 0) return std::nullopt;
      std::string hex;
      for (char c : line.substr(tag.size()))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
      return Unhex(hex);
    };
    // Key and plaintext keep their last value, so a ciphertext line is checked against the most
    // recent ones, even when a record does not repeat the key.
    if (auto k = value("Key:")) key = *k;
    if (auto p = value("Plaintext:")) plain = *p;
    if (auto c = value("Ciphertext:")) {
      std::vector<uint8_t> out(plain.size());
      LeaEncryptEcbForTesting(key, plain.data(), out.data(), plain.size());
      EXPECT_EQ(testing::Hex(out), testing::Hex(*c)) << testing::Hex(key);
      ++checked;
    }
  }
  // Without a minimum count, a file whose lines no longer match the parser would pass with nothing
  // compared.
  EXPECT_GE(checked, 30);
}

// The GCM wiring (key, 12-byte nonce, tag placement, in place) is the one that serves LEA;
// over AES it must give libcrypto's AES-GCM.
TEST(LeaGcm, WiringMatchesLibcryptoGcmOverAes) {
  for (size_t key_size : {16, 32}) {
    // The lengths cover an empty message, one byte, a full 16-byte block, one byte more, and
    // longer runs with and without a partial last block.
    for (size_t n : {0, 1, 16, 17, 100, 4096}) {
      std::vector<uint8_t> key(key_size, 0x42), nonce(12, 7), ad(9, 3), pt(n);
      for (size_t i = 0; i < n; ++i) pt[i] = static_cast<uint8_t>(i * 13);
      std::vector<uint8_t> ours(n + 16), ref(n + 16);
      NewCryptoppAesGcmForTesting(key)->Seal(nonce.data(), ad, pt.data(), n, ours.data());
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      int len = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(c, key_size == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(),
                                   nullptr, key.data(), nonce.data()),
                1);
      // A null output pointer marks the input as associated data, which libcrypto needs before the
      // message. No nonce length is set, as 12 bytes is the GCM default.
      EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
      // Skipped for an empty message, where pt.data() may be null.
      if (n) EVP_EncryptUpdate(c, ref.data(), &len, pt.data(), static_cast<int>(n));
      // Final writes no bytes in GCM but completes the tag, which can be read only afterwards.
      EVP_EncryptFinal_ex(c, ref.data() + n, &len);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ref.data() + n);
      EVP_CIPHER_CTX_free(c);
      EXPECT_EQ(testing::Hex(ours), testing::Hex(ref)) << key_size << " " << n;
    }
  }
  // The buffers hold 300 bytes of message and 16 of tag. The in-place result must equal the
  // separate one, so sealed is damaged only after that comparison.
  for (size_t key_size : {16, 24, 32}) {
    std::vector<uint8_t> key(key_size, 1), nonce(12, 2), pt(300, 5), sealed(316), back(300);
    AeadPtr lea = NewLeaGcm(key);
    ASSERT_TRUE(lea);
    lea->Seal(nonce.data(), {}, pt.data(), pt.size(), sealed.data());
    EXPECT_TRUE(lea->Open(nonce.data(), {}, sealed.data(), sealed.size(), back.data()));
    EXPECT_EQ(back, pt);
    std::vector<uint8_t> inplace = pt;  // in place, as the stream seals its length headers
    inplace.resize(316);
    lea->Seal(nonce.data(), {}, inplace.data(), pt.size(), inplace.data());
    EXPECT_EQ(inplace, sealed);
    EXPECT_TRUE(lea->Open(nonce.data(), {}, inplace.data(), inplace.size(), inplace.data()));
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), inplace.begin()));
    sealed[10] ^= 1;
    EXPECT_FALSE(lea->Open(nonce.data(), {}, sealed.data(), sealed.size(), back.data()));
  }
  // 20 bytes lies between two valid key lengths, so the factory must refuse it and not round it to
  // either.
  EXPECT_FALSE(NewLeaGcm(std::vector<uint8_t>(20)));
}

// 15 bytes is one short of the smallest key these factories take. NewAez is absent because it
// accepts any key length.
TEST(Aead, RefusesWrongKeySizes) {
  const std::vector<uint8_t> k15(15);
  EXPECT_FALSE(NewAesGcmSiv(k15));
  EXPECT_FALSE(NewAegis128L(k15));
  EXPECT_FALSE(NewAegis256(k15));
  EXPECT_FALSE(NewDeoxysII(k15));
  EXPECT_FALSE(NewAscon128(k15));
  EXPECT_FALSE(NewAscon128a(k15));
  EXPECT_FALSE(NewRabbitPoly1305(k15));
}

}  // namespace
}  // namespace torvane::crypto::aead_test
