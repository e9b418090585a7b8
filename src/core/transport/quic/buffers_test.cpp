// The incoming stream buffer: a window of frames behind one missing frame (or waiting for a
// slow reader) is held and read back in order, while a peer that cuts its data into more holes
// than the bound is refused. The outgoing one hands back the bytes written, copied or as pieces,
// also from blocks it takes again after acknowledgements let them go, and leaves the bytes of
// blocks still held by a packet being sealed untouched.
#include "core/transport/quic/buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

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

TEST(SendBuffer, BytesReadBackAreTheWrittenOnesAcrossReusedBlocks) {
  SendBuffer b;
  auto byte = [](uint64_t off) { return static_cast<uint8_t>(off * 131 + (off >> 14)); };
  uint64_t written = 0;
  for (int round = 0; round < 6; ++round) {
    Bytes chunk(SendBuffer::kBlock * 5 + 777);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte(written + i);
    b.Write(chunk);
    written += chunk.size();
    const uint64_t acked = b.AckedOffset();
    for (uint64_t off = acked; off + 1500 <= written; off += 9001) {
      Bytes copy(1500), pieces;
      b.Read(off, copy.size(), copy.data());
      b.Pieces(off, copy.size(), [&](const uint8_t* p, size_t k, const auto&) {
        pieces.insert(pieces.end(), p, p + k);
      });
      for (size_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy[i], byte(off + i)) << off + i;
      ASSERT_EQ(pieces, copy) << off;
    }
    // All but the last block acknowledged, the later half first.
    b.Sent(acked, written - acked);
    const uint64_t upto = written - SendBuffer::kBlock, mid = acked + (upto - acked) / 2;
    b.Acked(mid, upto - mid);
    EXPECT_EQ(b.AckedOffset(), acked);
    b.Acked(acked, mid - acked);
    EXPECT_EQ(b.AckedOffset(), upto);
  }
  b.Acked(0, written);
  EXPECT_TRUE(b.AllAcked());
}

// A packet protected after the connection's lock was let go holds the blocks its bytes are in:
// an acknowledgement (even a hostile early one) or a reset that lets go of them meanwhile, and
// the writes that follow, leave those bytes where they were and as they were.
TEST(SendBuffer, HeldBlocksKeepTheirBytesAfterAcknowledgementsAndResets) {
  constexpr size_t kBlock = SendBuffer::kBlock;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "acknowledged");
    SendBuffer b;
    Bytes data(4 * kBlock);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    b.Write(data);
    b.Sent(0, data.size());
    std::vector<std::pair<const uint8_t*, size_t>> pieces;
    std::vector<std::shared_ptr<uint8_t[]>> held;
    const uint64_t off = kBlock - 100;  // across the first two blocks
    b.Pieces(off, 1500, [&](const uint8_t* p, size_t k, const std::shared_ptr<uint8_t[]>& blk) {
      pieces.emplace_back(p, k);
      held.push_back(blk);
    });
    ASSERT_EQ(pieces.size(), 2u);
    if (reset) {
      b.Drop();
    } else {
      b.Acked(0, data.size());
      EXPECT_TRUE(b.AllAcked());
    }
    // New writes take spare blocks again: never the held ones.
    b.Write(Bytes(6 * kBlock, 0xee));
    size_t at = off;
    for (const auto& [p, k] : pieces) {
      ASSERT_TRUE(std::equal(p, p + k, data.begin() + static_cast<ptrdiff_t>(at))) << at;
      at += k;
    }
    held.clear();  // their holders are done: the blocks go
  }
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
