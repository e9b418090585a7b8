/*
 * Checks the in-place XOR masking against a bytewise reference and the accept value against a
 * fixed key and answer.
 */
#include "core/common/net/websocket.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvane::net::websocket_test {
namespace {

TEST(MaskWebSocket, MaskOctetsRunLeastSignificantFirst) {
  // XOR with zero leaves the mask itself, so the output shows its byte order and its restart at
  // the fifth byte.
  std::vector<uint8_t> p(7, 0);
  MaskWebSocket(0x44332211, p);
  EXPECT_EQ(p, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33}));
}

TEST(MaskWebSocket, MatchesBytewiseMaskingAtEveryLength) {
  const uint32_t key = 0xdeadbeef;
  const uint8_t mask[4] = {0xef, 0xbe, 0xad, 0xde};
  // 0..200 covers the lengths where each of the 128-, 64-, 32-, 16-, 8- and 4-byte steps runs.
  for (size_t len = 0; len <= 200; ++len) {
    std::vector<uint8_t> p(len), want(len);
    for (size_t i = 0; i < len; ++i) {
      p[i] = static_cast<uint8_t>(i * 7 + 3);
      want[i] = p[i] ^ mask[i % 4];
    }
    std::vector<uint8_t> orig = p;
    MaskWebSocket(key, p);
    ASSERT_EQ(p, want) << "length " << len;
    // XOR with the same key undoes itself, so a second pass must restore the input.
    MaskWebSocket(key, p);
    ASSERT_EQ(p, orig) << "length " << len;
  }
}

TEST(GetWebSocketSecAccept, SampleKeyAndOddLengths) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Base64 of a 20-byte SHA-1 digest takes 28 characters, whatever the key's length.
  EXPECT_EQ(GetWebSocketSecAccept("").size(), 28u);
  // Only the first 24 bytes of a longer key count.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==EXTRA"),
            GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="));
}

}  // namespace
}  // namespace torvane::net::websocket_test
