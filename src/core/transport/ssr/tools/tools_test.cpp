/*
 * Checks the generator's seeding against hand-worked draws, the digests, checksums and Base64
 * against fixed strings, and the AES block by a round trip.
 */
#include "core/transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

#include <cstring>

namespace torvane::transport::ssr::tools::tools_test {
namespace {

TEST(SSRTools, XorShiftSeedings) {
  XorShift128Plus zero;
  const uint8_t zeros[16] = {};
  zero.InitFromBin(zeros);
  // All-zero state is a fixed point: shifts, XORs and the sum of zeros stay zero.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zero.Next(), 0u);
  XorShift128Plus g;
  // Length 1 turns the first seed byte into 1, which is enough to leave the zero state, and the
  // four discarded draws cannot lead back to it.
  g.InitFromBinAndLength(zeros, 1);
  EXPECT_TRUE(g.S0() != 0 || g.S1() != 0);

  // The seed is little-endian and a short one is padded with zeros: s0 = 1, s1 = 0 gives
  // x = 1 ^ 1 << 23 = 0x800001, then x ^ x >> 17 = 0x800041 as the new s1 and the draw.
  XorShift128Plus one;
  const uint8_t bin[1] = {1};
  one.InitFromBin(bin);
  EXPECT_EQ(one.Next(), 0x800041u);
  // Next moves the old s1 into s0, and that was 0, so the draw y + x is just x.
  EXPECT_EQ(one.S0(), 0u);
  EXPECT_EQ(one.S1(), 0x800041u);
}

TEST(SSRTools, DigestsAndChecksums) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(CRC32(data), 0x414FA339u);
  EXPECT_EQ(Adler32(data), 0x5BDC0FDAu);
  auto hex = [](auto bytes) {
    std::string out;
    for (uint8_t b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
  };
  EXPECT_EQ(hex(MD5Sum(data)), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(hex(SHA1Sum(data)), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
  const std::string key = "key";
  std::span<const uint8_t> k(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  EXPECT_EQ(hex(HmacMD5(k, data)), "80070713463e7749b90c2dc24911e275");
  EXPECT_EQ(hex(HmacSHA1(k, data)), "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
  // Four bytes are one full group plus one byte over, hence the two padding characters.
  EXPECT_EQ(Base64(data.first(4)), "VGhlIA==");
}

TEST(SSRTools, AESBlockRoundTrip) {
  uint8_t key[16] = {1, 2, 3}, in[16] = {9, 8, 7}, out[16], back[16];
  // An Error tests true when it holds a failure, so success is the false case.
  ASSERT_FALSE(EncryptBlockAES128(key, in, out));
  ASSERT_FALSE(DecryptBlockAES128(key, out, back));
  EXPECT_EQ(0, std::memcmp(in, back, 16));
  // Eight bytes fail the key size check before any cipher context is created.
  EXPECT_TRUE(EncryptBlockAES128(std::span(key, 8), in, out));
}

}  // namespace
}  // namespace torvane::transport::ssr::tools::tools_test
