/*
 * Exercises the size-class pool, the byte buffer pool and packet buffers backed by the default
 * pool. Several tests remember a storage pointer, give the storage back and expect the next
 * request of that class to return it. This relies on free lists being last in, first out and on a
 * thread keeping to its own shard. Tests using NewAllocator start with empty classes, but a
 * destroyed Buffer goes to the default pool, whichever allocator made it.
 */
#include "core/common/pool/pool.h"

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/buf/buffer.h"
#include "core/common/pool/byte_buffer.h"

namespace torvane::pool::pool_test {
namespace {

TEST(Pool, SizeClasses) {
  struct Case {
    int64_t size;
    size_t capacity;
  } cases[] = {
      {1, 64},        {63, 64},       {64, 64},       {65, 128},          {128, 128},
      {129, 256},     {1000, 1024},   {4096, 4096},   {4097, 8192},       {16384, 16384},
      {32769, 65536}, {65536, 65536}, {65537, 65537}, {1 << 20, 1 << 20},
  };
  auto alloc = NewAllocator();
  for (const auto& c : cases) {
    Buffer b = alloc->Get(c.size);
    EXPECT_EQ(b.size(), static_cast<size_t>(c.size)) << c.size;
    // For 65, ClassOf takes the 7 bits of 64 and gives class 1, hence 64 << 1 = 128. Sizes above
    // 65536 keep their exact size as capacity.
    EXPECT_EQ(b.capacity(), c.capacity) << c.size;
    ASSERT_NE(b.data(), nullptr);
    // The whole capacity is writable.
    std::memset(b.data(), 0xAB, b.capacity());
    EXPECT_FALSE(alloc->Put(std::move(b))) << c.size;
    EXPECT_EQ(b.capacity(), 0u);  // a Put buffer is left empty
  }
  for (int cls = 0; cls < kClassCount; cls++) EXPECT_EQ(ClassOf(ClassSize(cls)), cls);
}

TEST(Pool, ZeroSizeAndUnpooledBuffers) {
  auto alloc = NewAllocator();
  Buffer empty = alloc->Get(0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_FALSE(alloc->Put(std::move(empty)));

  // Unpooled buffers are zero-filled and simply freed when given back.
  Buffer big = alloc->Get(65537);
  bool all_zero = true;
  for (uint8_t c : big) all_zero &= c == 0;
  EXPECT_TRUE(all_zero);
  EXPECT_FALSE(alloc->Put(std::move(big)));
  EXPECT_NE(alloc->Get(65537).data(), nullptr);
}

TEST(Pool, PutDecidesByCapacity) {
  auto alloc = NewAllocator();
  const Error wrong = alloc->Put(Buffer::Allocate(100, 100));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.Text(), "allocator Put() incorrect buffer size");
  // Below the smallest class: dropped without error.
  EXPECT_FALSE(alloc->Put(Buffer::Allocate(32, 32)));
  // Length 0 does not matter here: the capacity of 131072 is above the largest class, so the
  // storage is freed without error.
  EXPECT_FALSE(alloc->Put(Buffer::Allocate(0, 1 << 17)));

  // A power-of-two buffer that Get did not hand out is taken into its class.
  Buffer foreign = Buffer::Allocate(10, 4096);
  uint8_t* storage = foreign.data();
  EXPECT_FALSE(alloc->Put(std::move(foreign)));
  // 4000 rounds up to the 4096 class, whose only idle buffer is the one just filed.
  Buffer again = alloc->Get(4000);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.capacity(), 4096u);
}

TEST(Pool, ShortenedBufferReturnsToItsClassWithOldBytes) {
  auto alloc = NewAllocator();
  Buffer b = alloc->Get(4096);
  uint8_t* storage = b.data();
  std::memset(b.data(), 0x5A, b.capacity());
  // Only the length changes; the capacity stays 4096, and that is what Put files by.
  b.resize(10);
  EXPECT_FALSE(alloc->Put(std::move(b)));
  Buffer reused = alloc->Get(3000);
  ASSERT_EQ(reused.data(), storage);
  EXPECT_EQ(reused.size(), 3000u);
  EXPECT_EQ(reused[2999], 0x5A);  // reused storage is not cleared
}

TEST(Pool, DestroyedBufferGoesBackToTheDefaultPool) {
  uint8_t* storage;
  {
    // 20000 and 32768 both fall in class 9 (64 << 9 = 32768), so the later request can reuse this
    // storage.
    Buffer b = Get(20000);
    storage = b.data();
  }
  // The same thread asks again for the same class: the storage comes back.
  Buffer next = Get(32768);
  EXPECT_EQ(next.data(), storage);

  Buffer moved = std::move(next);
  EXPECT_EQ(next.data(), nullptr);
  EXPECT_EQ(moved.data(), storage);
  // The right side is taken first, from the 64-byte class, so it cannot pick up the storage about
  // to be released.
  moved = Get(64);  // assignment gives the old storage back
  EXPECT_EQ(Get(32768).data(), storage);
}

TEST(PoolDeathTest, NegativeSizeAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Get(-1), "alloc.Get: len out of range");
  // A request for 10 bytes has capacity 64, so 65 is the first length that aborts.
  Buffer b = Get(10);
  EXPECT_DEATH(b.resize(65), "length out of range");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PoolDeathTest, UseAfterPutIsCaughtBySanitizer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto alloc = NewAllocator();
  Buffer b = alloc->Get(100);
  uint8_t* stale = b.data();
  (void)alloc->Put(std::move(b));
  // The storage sits poisoned in the free list rather than freed, which is why the report says
  // use-after-poison.
  EXPECT_DEATH(stale[5] = 1, "use-after-poison");
}
#endif

TEST(Pool, ConcurrentGetAndPut) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while threads run. A failed ASSERT
    // returns from this lambda only, so the other threads still reach the join.
    threads.emplace_back([t] {
      std::vector<Buffer> held;
      for (int i = 0; i < kRounds; i++) {
        // Sizes run from 1 to 70000, so some requests exceed 65536 and take the unpooled path too.
        const int64_t size = 1 + (i * 7919 + t * 104729) % 70000;
        Buffer b = Get(size);
        ASSERT_EQ(b.size(), static_cast<size_t>(size));
        // Mark the buffer as ours, then check that nobody else wrote to it.
        std::memset(b.data(), t + 1, b.size());
        held.push_back(std::move(b));
        if (held.size() > 8) {
          for (auto& h : held) {
            for (size_t k = 0; k < h.size(); k += 61) ASSERT_EQ(h[k], t + 1);
            ASSERT_EQ(h[h.size() - 1], t + 1);
            // Put leaves h empty, so the clear below does not give its storage back twice.
            if (i % 2) (void)Put(std::move(h));
          }
          held.clear();  // the rest go back through their destructors
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(ByteBufferPool, HandsOutEmptyBuffers) {
  ByteBuffer* first;
  {
    ByteBufferPtr b = GetByteBuffer();
    first = b.get();
    b->WriteString("header");
    b->WriteByte(':');
    uint8_t out[3];
    EXPECT_EQ(b->Read(out), 3u);
    EXPECT_EQ(std::string(b->Bytes().begin(), b->Bytes().end()), "der:");
    // The count covers unread bytes only: with 3 already read, the vector shrinks to 5 and "de"
    // remains.
    b->Truncate(2);
    EXPECT_EQ(b->Len(), 2u);
    PutBuffer(std::move(b));
    EXPECT_EQ(b, nullptr);
  }
  ByteBufferPtr again = GetByteBuffer();
  EXPECT_EQ(again->Len(), 0u);
  // PutBuffer pushed the object on the back of the free list and GetByteBuffer pops from there.
  EXPECT_EQ(again.get(), first);
}

}  // namespace
}  // namespace torvane::pool::pool_test

namespace torvane::buf::pool_test {
namespace {

TEST(PacketBuffer, NewPacketIsEmptyWithPacketRoomAndReturnsToThePool) {
  Buffer b = NewPacket();
  EXPECT_TRUE(b.IsManaged());
  EXPECT_EQ(b.Cap(), 16384u);
  EXPECT_EQ(b.Start(), 0u);
  EXPECT_EQ(b.End(), 0u);
  EXPECT_TRUE(b.IsEmpty());

  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(b.Write(hello), 5u);
  auto tail = b.Extend(2);
  tail[0] = '!';
  tail[1] = '?';
  uint8_t two[2];
  EXPECT_EQ(b.Read(two), 2u);
  EXPECT_EQ(b.Start(), 2u);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "llo!?");
  b.Truncate(3);
  EXPECT_EQ(b.Len(), 3u);
  b.Resize(0, 16384);
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.Write(hello), 0u);  // no room left

  // Taken after the Resize to 0: while Start was 2, Bytes() did not begin at the storage's base,
  // which the pool hands out.
  const uint8_t* storage = b.Bytes().data();
  b.Release();
  EXPECT_EQ(b.Cap(), 0u);
  EXPECT_FALSE(b.IsManaged());
  // 8193 is the smallest request served from the 16384 class.
  pool::Buffer next = pool::Get(8193);
  EXPECT_EQ(next.data(), storage);
  EXPECT_EQ(next.capacity(), 16384u);
}

}  // namespace
}  // namespace torvane::buf::pool_test
