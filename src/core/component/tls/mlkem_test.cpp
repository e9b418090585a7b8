// ML-KEM-768 against the vectors of an independent implementation (scripts/vectors/mlkem.mjs).
#include "core/component/tls/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/component/tls/crypto.h"
#include "core/component/tls/mlkem_vectors_test.h"

namespace torvane::tls::mlkem::mlkem_test {
namespace {

// Takes two digits at a time. An odd last digit is dropped, and a pair that does not start with a
// hex digit makes std::stoi throw.
Bytes FromHex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The vectors hold digests of the keys and ciphertexts, while the 32-byte secrets are compared in
// full.
std::string Sha256(ByteView b) { return Hex(Digest(EVP_sha256(), b)); }

TEST(MLKEM768, MatchesTheReferenceVectors) {
  for (const auto& v : vectors::kVectors) {
    Bytes seed = FromHex(v.seed), m = FromHex(v.m);
    KeyPair kp = KeyGen(std::span<const uint8_t, 64>(seed.data(), 64));
    EXPECT_EQ(Sha256(kp.public_key), v.ek_sha256);
    EXPECT_EQ(Sha256(kp.secret_key), v.dk_sha256);
    auto enc = Encapsulate(kp.public_key, std::span<const uint8_t, 32>(m.data(), 32));
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(Sha256(enc->first), v.ct_sha256);
    EXPECT_EQ(Hex(enc->second), v.ss);
    EXPECT_EQ(Hex(Decapsulate(kp.secret_key, enc->first)), v.ss);
    Bytes forged = enc->first;
    // One flipped bit makes the re-encryption differ, so decapsulation must return the vector's
    // rejection secret, not an error or an empty result.
    forged[0] ^= 1;
    EXPECT_EQ(Hex(Decapsulate(kp.secret_key, forged)), v.forged_ss);
  }
}

TEST(MLKEM768, RefusesAnEncapsulationKeyOutsideTheModulus) {
  Bytes seed(64, 9), m(32, 1);
  KeyPair kp = KeyGen(std::span<const uint8_t, 64>(seed.data(), 64));
  kp.public_key[0] = 0xff;
  // The first coefficient takes byte 0 and the low half of byte 1, so the OR leaves the second
  // coefficient's bits alone.
  kp.public_key[1] |= 0x0f;  // the first coefficient becomes 4095
  EXPECT_FALSE(Encapsulate(kp.public_key, std::span<const uint8_t, 32>(m.data(), 32)).has_value());
  // Dropping a byte leaves 1183, which the length check refuses before anything is decoded.
  EXPECT_FALSE(
      Encapsulate(ByteView(kp.public_key).subspan(1), std::span<const uint8_t, 32>(m.data(), 32))
          .has_value());
}

}  // namespace
}  // namespace torvane::tls::mlkem::mlkem_test
