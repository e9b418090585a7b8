#include "core/common/net/deadline/conn.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/common/net/bufconn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/deadline_conn.h"
#include "testing/blocked.h"
#include "testing/stub_conn.h"

namespace torvane::net::deadline::conn_test {
namespace {

// A stream without deadlines of its own: reads block until a chunk is pushed or it is closed.
class ChunkConn final : public torvane::testing::StubConn {
 public:
  void Push(std::vector<uint8_t> chunk, Error err = Error()) {
    std::lock_guard lk(mu_);
    chunks_.push_back({std::move(chunk), err});
    cv_.notify_all();
  }
  int reads() const { return reads_; }
  TimePoint inner_deadline() const {
    std::lock_guard lk(mu_);
    return inner_deadline_;
  }

  size_t largest_ask() const {
    std::lock_guard lk(mu_);
    return largest_ask_;
  }

  IoResult Read(std::span<uint8_t> p) override {
    std::unique_lock lk(mu_);
    ++reads_;
    largest_ask_ = std::max(largest_ask_, p.size());
    cv_.wait(lk, [&] { return closed_ || !chunks_.empty(); });
    if (chunks_.empty()) return {0, errors::EOF_};
    auto [c, err] = std::move(chunks_.front());
    chunks_.pop_front();
    size_t n = std::min(p.size(), c.size());
    std::copy(c.begin(), c.begin() + n, p.begin());
    return {n, err};
  }
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), Error()}; }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    inner_deadline_ = t;
    return Error();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<uint8_t>, Error>> chunks_;
  bool closed_ = false;
  std::atomic<int> reads_{0};
  TimePoint inner_deadline_ = kNoDeadline;
  size_t largest_ask_ = 0;
};

TEST(DeadlineConn, LateResultWaitsForTheNextRead) {
  auto inner = std::make_shared<ChunkConn>();
  auto c = NewConn(inner);
  ASSERT_FALSE(c->SetReadDeadline(After(milliseconds(50))));
  uint8_t buf[16];
  TimePoint start = Now();
  IoResult r = c->Read(buf);
  EXPECT_TRUE(Is(r.err, errors::Timeout));
  EXPECT_EQ(r.err.Text(), "i/o timeout");
  EXPECT_GE(Now() - start, milliseconds(45));
  EXPECT_FALSE(c->ReaderReplaceable());  // a background read runs

  inner->Push({1, 2, 3, 4, 5});
  ASSERT_FALSE(c->SetReadDeadline(kNoDeadline));
  r = c->Read(buf);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.n, 5u);
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(inner->reads(), 1);  // served from the slot
  EXPECT_TRUE(c->ReaderReplaceable());
}

// A large read under a deadline that the carrier fills piece by piece (ReadFull of a mebibyte
// over 8 KiB frames) gets every byte in order, and no background read asks for more than a
// pooled buffer holds: each piece used to take a zero-filled buffer of the whole remaining span.
TEST(DeadlineConn, LargeReadUnderADeadlineGoesPieceByPiece) {
  auto inner = std::make_shared<ChunkConn>();
  auto c = NewConn(inner);
  constexpr size_t kTotal = 1 << 20, kPiece = 8192;
  std::vector<uint8_t> want(kTotal);
  for (size_t i = 0; i < kTotal; ++i) want[i] = static_cast<uint8_t>(i * 7 + i / kPiece);
  for (size_t off = 0; off < kTotal; off += kPiece)
    inner->Push(std::vector<uint8_t>(want.begin() + static_cast<long>(off),
                                     want.begin() + static_cast<long>(off + kPiece)));
  ASSERT_FALSE(c->SetReadDeadline(After(seconds(20))));
  std::vector<uint8_t> got(kTotal);
  size_t have = 0;
  while (have < kTotal) {
    IoResult r = c->Read(std::span(got).subspan(have));
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_GT(r.n, 0u);
    have += r.n;
  }
  EXPECT_EQ(got, want);
  EXPECT_LE(inner->largest_ask(), size_t{64 << 10});
}

TEST(DeadlineConn, StoredResultIsHandedOutInPartsWithItsError) {
  auto inner = std::make_shared<ChunkConn>();
  auto c = NewConn(inner);
  const Error boom = Error::New("boom");
  // A 16-byte read times out; its background read then takes 10 bytes and an error.
  ASSERT_FALSE(c->SetReadDeadline(After(milliseconds(10))));
  uint8_t big[16];
  ASSERT_TRUE(Is(c->Read(big).err, errors::Timeout));
  inner->Push({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, boom);
  ASSERT_FALSE(c->SetReadDeadline(After(seconds(5))));
  IoResult first = c->Read(std::span(big, 4));
  EXPECT_EQ(first.n, 4u);
  EXPECT_TRUE(Is(first.err, boom));
  IoResult second = c->Read(std::span(big, 4));
  EXPECT_EQ(second.n, 4u);
  EXPECT_TRUE(Is(second.err, boom));
  IoResult third = c->Read(std::span(big, 4));
  EXPECT_EQ(third.n, 2u);
  EXPECT_TRUE(Is(third.err, boom));
  EXPECT_EQ(big[1], 9);
}

TEST(DeadlineConn, PastDeadlineFailsAtOnceAndZeroReopens) {
  auto inner = std::make_shared<ChunkConn>();
  auto c = NewConn(inner);
  c->SetReadDeadline(Now() - seconds(1));
  uint8_t buf[4];
  EXPECT_TRUE(Is(c->Read(buf).err, errors::Timeout));
  EXPECT_EQ(inner->reads(), 0);
  c->SetReadDeadline(kNoDeadline);
  inner->Push({7});
  IoResult r = c->Read(buf);
  EXPECT_EQ(r.n, 1u);
  EXPECT_FALSE(r.err);
}

TEST(DeadlineConn, DeadlineDuringDirectReadPassesThroughForGood) {
  auto inner = std::make_shared<ChunkConn>();
  auto c = NewConn(inner);
  std::thread reader([&] {
    uint8_t buf[4];
    EXPECT_EQ(c->Read(buf).n, 1u);
  });
  while (inner->reads() == 0) std::this_thread::yield();
  TimePoint t = After(seconds(3));
  ASSERT_FALSE(c->SetReadDeadline(t));
  EXPECT_EQ(inner->inner_deadline(), t);
  inner->Push({1});
  reader.join();
  // Later deadlines keep going to the inner connection; the wrapper no longer emulates.
  TimePoint t2 = After(seconds(4));
  c->SetReadDeadline(t2);
  EXPECT_EQ(inner->inner_deadline(), t2);
  EXPECT_TRUE(c->ReaderReplaceable());
}

TEST(DeadlineConn, DeadlineSetFromAnotherThreadWakesTheReader) {
  auto inner = std::make_shared<ChunkConn>();
  auto c = NewConn(inner);
  c->SetReadDeadline(After(seconds(30)));
  const pid_t reader = testing::ThreadId();
  std::thread t([&] {
    testing::WaitBlocked(reader);
    c->SetReadDeadline(Now());
  });
  uint8_t buf[4];
  TimePoint start = Now();
  EXPECT_TRUE(Is(c->Read(buf).err, errors::Timeout));
  EXPECT_LT(Now() - start, seconds(5));
  t.join();
  inner->Close();
}

TEST(NewDeadlineConn, DoesNotStackASecondEmulation) {
  auto [a, b] = Pipe();
  EXPECT_EQ(net::NewDeadlineConn(a), a);
  auto inner = std::make_shared<ChunkConn>();
  ConnPtr emulated = net::NewDeadlineConn(inner);
  EXPECT_TRUE(IsConn(emulated.get()));
  EXPECT_EQ(net::NewDeadlineConn(emulated), emulated);
  // A wrapper whose reader can be bypassed down to a pipe end is left alone too.
  ConnPtr buffered = net::NewBufferedConn(a);
  EXPECT_EQ(net::NewDeadlineConn(buffered), buffered);
  // One that holds bytes back is not bypassable, so it is wrapped.
  auto held = net::NewBufferedConn(inner);
  held->AppendData(std::vector<uint8_t>{1});
  EXPECT_TRUE(IsConn(net::NewDeadlineConn(held).get()));
  inner->Close();
}

}  // namespace
}  // namespace torvane::net::deadline::conn_test
