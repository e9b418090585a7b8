/*
 * Compares both BLAKE3 modes with stored hex vectors, feeding them generated input of the listed
 * lengths.
 */
#include "core/common/crypto/blake3.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/common/crypto/blake3_vectors_test.h"
#include "testing/bytes.h"

namespace torvane::crypto::blake3_test {
namespace {

TEST(Blake3, AgainstReferenceVectors) {
  auto input = [](size_t n) {
    std::vector<uint8_t> b(n);
    // A period of 251 does not divide the 64-byte block or 1024-byte chunk, so neighbouring blocks
    // differ and a mix-up in their order shows.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
    return b;
  };
  for (const auto& v : vectors::kBlake3Hashes) {
    SCOPED_TRACE(v.input_len);
    // 32 bytes use part of one output block; 131 need three.
    std::vector<uint8_t> h32(32), h131(131);
    Blake3Hash(input(v.input_len), h32);
    Blake3Hash(input(v.input_len), h131);
    EXPECT_EQ(testing::Hex(h32), v.hash32);
    EXPECT_EQ(testing::Hex(h131), v.hash131);
  }
  for (const auto& v : vectors::kBlake3Derives) {
    std::vector<uint8_t> key(v.out_len);
    Blake3DeriveKey(v.context, input(v.material_len), key);
    EXPECT_EQ(testing::Hex(key), v.key);
  }
}

}  // namespace
}  // namespace torvane::crypto::blake3_test
