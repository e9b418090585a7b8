// The incoming stream buffer: a window of frames behind one missing frame (or waiting for a
// slow reader) is held and read back in order, while a peer that cuts its data into more holes
// than the bound is refused.
#include "core/transport/quic/buffers.h"

#include <gtest/gtest.h>

namespace torvane::transport::quic {
namespace {

TEST(RecvBuffer, AWindowOfFramesBehindAHoleIsHeldAndReadInOrder) {
  constexpr size_t kFrame = 1200, kFrames = 12000;  // about 14 MB, three times the piece bound
  Bytes all(kFrame * kFrames);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 31 + (i >> 13));
  RecvBuffer b;
  for (size_t f = 1; f < kFrames; ++f)
    ASSERT_TRUE(b.Push(f * kFrame, ByteView(all).subspan(f * kFrame, kFrame))) << "frame " << f;
  EXPECT_EQ(b.Readable(), 0u);
  EXPECT_LT(b.Pieces(), RecvBuffer::kMaxPieces);
  ASSERT_TRUE(b.Push(0, ByteView(all).subspan(0, kFrame)));  // the missing frame arrives
  EXPECT_EQ(b.Readable(), all.size());
  Bytes got;
  std::vector<uint8_t> buf(50000);
  while (size_t n = b.Read(buf)) got.insert(got.end(), buf.begin(), buf.begin() + n);
  EXPECT_EQ(got, all);
  EXPECT_EQ(b.Held(), 0u);
}

TEST(RecvBuffer, TooManyHolesAreRefused) {
  RecvBuffer b;
  const uint8_t one = 7;
  size_t i = 0;
  for (; i < RecvBuffer::kMaxPieces; ++i) ASSERT_TRUE(b.Push(2 * i + 1, ByteView(&one, 1)));
  EXPECT_FALSE(b.Push(2 * i + 1, ByteView(&one, 1)));
  // Data that continues a held piece joins it, and still fits.
  EXPECT_TRUE(b.Push(2, ByteView(&one, 1)));
  EXPECT_EQ(b.Held(), RecvBuffer::kMaxPieces + 1);
}

}  // namespace
}  // namespace torvane::transport::quic
