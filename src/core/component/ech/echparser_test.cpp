// ECHConfigList and "ECH KEYS" parsing, with the cases that decide the texts.
#include "core/component/ech/echparser.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace torvane::ech::echparser_test {
namespace {

// One ECHConfig of the version with a public name.
Bytes Config(uint16_t version, std::string_view public_name = "public.example") {
  tls::WireWriter body;
  body.U8(7);        // config id
  body.U16(0x0020);  // DHKEM(X25519, HKDF-SHA256)
  body.Prefixed(2, Bytes(32, 0xaa));
  // Open leaves room for a two-byte length and Close fills it in. The two suites inside are (1, 1)
  // and (1, 3), 8 bytes in all.
  size_t s = body.Open(2);
  body.U16(1);
  body.U16(1);
  body.U16(1);
  body.U16(3);
  body.Close(s);
  body.U8(0);
  body.Prefixed(1, Bytes(public_name.begin(), public_name.end()));
  size_t e = body.Open(2);
  body.U16(0xfafa);
  body.Prefixed(2, Bytes{1, 2});
  body.Close(e);
  tls::WireWriter w;
  w.U16(version);
  // With the default 14-byte name the body is 71 bytes, so the whole config takes 75.
  w.Prefixed(2, body.Buffer());
  return w.Take();
}

Bytes List(std::initializer_list<Bytes> configs) {
  tls::WireWriter w;
  size_t l = w.Open(2);
  // The configs go in back to back with no extra prefix, since each one already carries its length
  // in its own header.
  for (const auto& c : configs) w.Append(c);
  w.Close(l);
  return w.Take();
}

std::string Pem(const Bytes& body, std::string_view type = "ECH KEYS") {
  // Base64 gives 4 characters for every 3 bytes, rounded up, and EVP_EncodeBlock also writes a
  // closing NUL: 75 bytes need 100 + 1. The returned count leaves the NUL out, so the resize drops
  // it.
  std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), body.data(),
                          static_cast<int>(body.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

TEST(ECHConfigList, KeepsTheKnownVersionAndReadsEveryField) {
  auto list = ParseECHConfigList(List({Config(kECHVersion), Config(0xfe0a)}));
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const ECHConfig& c = list->front();
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey.size(), 32u);
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
  EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 3);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.example");
  ASSERT_EQ(c.Extensions.size(), 1u);
  EXPECT_EQ(c.Extensions[0].Type, 0xfafa);
  // raw must equal the full encoding, with the 4 header bytes in front of the fields.
  EXPECT_EQ(c.raw, Config(kECHVersion));
  // Only other versions: an empty list, no error.
  auto others = ParseECHConfigList(List({Config(0xfe0a), Config(0x0001)}));
  ASSERT_TRUE(others.ok());
  EXPECT_TRUE(others->empty());
}

TEST(ECHConfigList, MalformedInputNamesWhatFailed) {
  Bytes list = List({Config(kECHVersion)});
  Bytes short_outer = list;
  short_outer[1] -= 1;  // the outer length one byte short
  EXPECT_EQ(ParseECHConfigList(short_outer).error().Text(), "tls: malformed ECHConfigList");
  EXPECT_EQ(ParseECHConfigList(Bytes{0}).error().Text(), "tls: malformed ECHConfigList");
  // The outer length 3 matches the bytes after it, so the list check passes. The 3 bytes left are
  // too few for a 4-byte config header, and the error names no field.
  EXPECT_EQ(ParseECHConfigList(Bytes{0, 3, 0xfe, 0x0d, 0}).error().Text(),
            "tls: malformed ECHConfig");
  // A public name whose length prefix runs past the input.
  Bytes c = Config(kECHVersion, "");
  // Offset of the name's length byte: header 4, config id 1, KEM id 2, key 2 + 32, suites 2 + 8,
  // maximum name length 1, which makes 52.
  const size_t name_at = 4 + 1 + 2 + 2 + 32 + 2 + 8 + 1;
  Bytes cut(c.begin(), c.begin() + static_cast<ptrdiff_t>(name_at) + 1);
  // The input ends right after this byte, so a name of 40 bytes cannot be there.
  cut[name_at] = 40;
  cut[2] = 0;
  // The declared length is set to 53 - 4 = 49 to match the shortened input. Otherwise the length
  // check would fail first and the name would never be reached.
  cut[3] = static_cast<uint8_t>(cut.size() - 4);
  EXPECT_EQ(ParseECHConfig(cut).error().Text(),
            "tls: malformed ECHConfig, invalid public_name field");
  // A header alone that declares 9 more bytes, of which none follow.
  EXPECT_EQ(ParseECHConfig(Bytes{0xfe, 0x0d, 0, 9}).error().Text(),
            "tls: malformed ECHConfig, invalid length field");
  EXPECT_EQ(ParseECHConfig(Bytes{0xfe}).error().Text(),
            "tls: malformed ECHConfig, invalid version field");
}

TEST(ECHKeys, PemWithPairsAndItsRefusals) {
  tls::WireWriter body;
  for (int i = 0; i < 2; ++i) {
    // Each key is filled with its own index, so the checks below can tell the first pair from the
    // second.
    body.Prefixed(2, Bytes(32, static_cast<uint8_t>(i)));
    body.Prefixed(2, Config(kECHVersion));
  }
  const std::string pem = Pem(body.Buffer());
  auto keys = ParseECHKeysPEM(pem);
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].PrivateKey, Bytes(32, 1));
  EXPECT_EQ((*keys)[0].Config, Config(kECHVersion));
  EXPECT_FALSE((*keys)[0].SendAsRetry);
  // The first block is valid by itself; the input is refused for what remains after it.
  EXPECT_EQ(ParseECHKeysPEM(pem + "\n" + pem).error().Text(), "invalid ECH keys pem");
  EXPECT_EQ(ParseECHKeysPEM(Pem(body.Buffer(), "PRIVATE KEY")).error().Text(),
            "invalid ECH keys pem");
  EXPECT_EQ(ParseECHKeysPEM("not pem").error().Text(), "invalid ECH keys pem");
  // The key's prefix promises 4 bytes and one follows.
  EXPECT_EQ(ParseECHKeysPEM(Pem(Bytes{0, 4, 1})).error().Text(),
            "parse ECH keys: error parsing private key");
  // The one-byte key reads well, then the config's prefix promises 5 bytes and none follow.
  EXPECT_EQ(ParseECHKeysPEM(Pem(Bytes{0, 1, 9, 0, 5})).error().Text(),
            "parse ECH keys: error parsing config");
  // Called directly, so the text lacks the "parse ECH keys: " prefix that the PEM function adds.
  EXPECT_EQ(UnmarshalECHKeys({}).error().Text(), "empty ECH keys");
}

}  // namespace
}  // namespace torvane::ech::echparser_test
