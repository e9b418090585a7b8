// HPKE against the vectors of an independent implementation (scripts/vectors/hpke.mjs): the
// derived keys, the sender's encapsulation and messages, the receiver's opening, the exporter.
#include "core/component/ech/hpke.h"

#include <gtest/gtest.h>

#include "core/component/ech/hpke_vectors_test.h"

namespace torvane::hpke::hpke_test {
namespace {

Bytes FromHex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(HPKE, MatchesTheReferenceVectors) {
  for (const auto& v : vectors::kVectors) {
    SCOPED_TRACE(v.aead);
    const uint16_t aead = static_cast<uint16_t>(v.aead);
    KeyPair r = DeriveKeyPair(FromHex(v.ikm_r));
    EXPECT_EQ(r.public_key, FromHex(v.pk_r));
    Bytes ikm_e = FromHex(v.ikm_e), info = FromHex(v.info), aad = FromHex(v.aad),
          pt = FromHex(v.pt);
    auto s = SetupBaseS(aead, r.public_key, info, ByteView(ikm_e));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->enc, FromHex(v.enc));
    EXPECT_EQ(s->context.Seal(aad, pt), FromHex(v.ct0));
    EXPECT_EQ(s->context.Seal(aad, pt), FromHex(v.ct1));  // the second message's nonce
    EXPECT_EQ(s->context.Export(ByteView(reinterpret_cast<const uint8_t*>("exporter"), 8), 32),
              FromHex(v.exported));
    auto rc = SetupBaseR(aead, FromHex(v.enc), r.private_key, info);
    ASSERT_TRUE(rc.ok());
    Bytes ct0 = FromHex(v.ct0), ct1 = FromHex(v.ct1);
    Bytes forged = ct1;
    forged[0] ^= 1;
    EXPECT_FALSE(rc->Open(aad, forged).has_value());  // a failed open does not move the sequence
    EXPECT_EQ(rc->Open(aad, ct0), pt);
    EXPECT_EQ(rc->Open(aad, ct1), pt);
  }
}

TEST(HPKE, RefusesWhatItDoesNotSpeak) {
  EXPECT_TRUE(Supported(kKemX25519, kKdfSHA256, kAeadAES128GCM));
  EXPECT_FALSE(Supported(0x0010, kKdfSHA256, kAeadAES128GCM));  // P-256 KEM
  EXPECT_FALSE(Supported(kKemX25519, kKdfSHA256, 0xffff));
  KeyPair r = GenerateKeyPair();
  EXPECT_FALSE(SetupBaseR(kAeadAES128GCM, Bytes(31, 1), r.private_key, {}).ok());
  EXPECT_FALSE(SetupBaseS(9, r.public_key, {}).ok());
}

}  // namespace
}  // namespace torvane::hpke::hpke_test
