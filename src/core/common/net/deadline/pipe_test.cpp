#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "testing/blocked.h"
#include "testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace torvane::net::deadline::pipe_test {
namespace {

TEST(Pipe, OneWriteFeedsSeveralReads) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [a = a] {
    uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    return a->Write(data);
  });
  uint8_t buf[4];
  std::vector<uint8_t> got;
  for (size_t want : {4u, 4u, 2u}) {
    IoResult r = b->Read(std::span(buf, want));
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.n, want);
    got.insert(got.end(), buf, buf + r.n);
  }
  IoResult wr = w.get();
  EXPECT_EQ(wr.n, 10u);
  EXPECT_FALSE(wr.err);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Pipe, CloseEndsBothDirections) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [a = a] {
    uint8_t data[10] = {};
    return a->Write(data);
  });
  uint8_t buf[3];
  ASSERT_EQ(b->Read(buf).n, 3u);
  b->Close();
  IoResult wr = w.get();
  EXPECT_EQ(wr.n, 3u);
  EXPECT_TRUE(Is(wr.err, errors::ClosedPipe));
  // The writer's end now reads end of stream; the closed end reads the closed-pipe error.
  EXPECT_TRUE(Is(a->Read(buf).err, errors::EOF_));
  EXPECT_TRUE(Is(b->Read(buf).err, errors::ClosedPipe));
  EXPECT_TRUE(Is(a->SetReadDeadline(After(seconds(1))), errors::ClosedPipe));
  EXPECT_TRUE(a->LocalAddr().Network() == "pipe" && a->RemoteAddr().String() == "pipe");
}

TEST(Pipe, ReadDeadlineGivesANetworkTimeout) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(b->SetReadDeadline(After(milliseconds(20))));
  uint8_t buf[1];
  IoResult r = b->Read(buf);
  EXPECT_EQ(r.err.Text(), "read pipe: i/o timeout");
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_TRUE(Is(r.err, errors::Timeout));
  // Clearing the deadline re-opens reads.
  ASSERT_FALSE(b->SetReadDeadline(kNoDeadline));
  auto w = std::async(std::launch::async, [a = a] {
    uint8_t x = 'x';
    return a->Write({&x, 1});
  });
  r = b->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf[0], 'x');
  w.get();
}

TEST(Pipe, DeadlineSetFromAnotherThreadWakesABlockedWrite) {
  auto [a, b] = Pipe();
  std::atomic<pid_t> tid{0};
  auto w = std::async(std::launch::async, [a = a, &tid] {
    tid = testing::ThreadId();
    uint8_t data[4] = {};
    return a->Write(data);
  });
  EXPECT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(testing::WaitBlocked(tid));  // no reader: the write waits
  a->SetWriteDeadline(Now() - milliseconds(1));
  IoResult r = w.get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "write pipe: i/o timeout");
}

// A write cut short by its deadline after readers took part of it reports what they took, and
// the rest of it is withdrawn: the next write's bytes come next.
TEST(Pipe, DeadlineAfterPartReadReportsTheBytesTaken) {
  auto [a, b] = Pipe();
  std::atomic<pid_t> tid{0};
  auto w = std::async(std::launch::async, [a = a, &tid] {
    tid = testing::ThreadId();
    uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    return a->Write(data);
  });
  uint8_t buf[4];
  IoResult r = b->Read(buf);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 4u);
  EXPECT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(testing::WaitBlocked(tid));  // six bytes left: the write still waits
  a->SetWriteDeadline(Now() - milliseconds(1));
  IoResult wr = w.get();
  EXPECT_EQ(wr.n, 4u);
  EXPECT_EQ(wr.err.Text(), "write pipe: i/o timeout");
  a->SetWriteDeadline(kNoDeadline);
  auto w2 = std::async(std::launch::async, [a = a] {
    uint8_t next[2] = {42, 43};
    return a->Write(next);
  });
  r = b->Read(buf);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 2u);
  EXPECT_EQ(buf[0], 42);
  EXPECT_EQ(buf[1], 43);
  EXPECT_EQ(w2.get().n, 2u);
}

// An empty write has nothing to hand over: it returns at once, with no reader, and a reader
// sees only the bytes of the writes that carry some.
TEST(Pipe, EmptyWriteReturnsAtOnce) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [a = a] { return a->Write({}); });
  ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "an empty write waited for a reader";
  IoResult z = w.get();
  EXPECT_EQ(z.n, 0u);
  EXPECT_FALSE(z.err);
  auto data = std::async(std::launch::async, [a = a] {
    uint8_t d[3] = {1, 2, 3};
    return a->Write(d);
  });
  uint8_t buf[4];
  IoResult r = b->Read(buf);
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(data.get().n, 3u);
  // Closed ends still refuse an empty write.
  a->Close();
  EXPECT_TRUE(Is(a->Write({}).err, errors::ClosedPipe));
}

TEST(Pipe, ConcurrentWritersDoNotInterleave) {
  auto [a, b] = Pipe();
  constexpr int kWriters = 4, kRounds = 50, kLen = 100;
  std::vector<std::thread> ws;
  for (int i = 0; i < kWriters; ++i) {
    ws.emplace_back([a = a, i] {
      std::vector<uint8_t> data(kLen, static_cast<uint8_t>('a' + i));
      for (int k = 0; k < kRounds; ++k) ASSERT_EQ(a->Write(data).n, size_t{kLen});
    });
  }
  // Reads of exactly kLen bytes each see one writer's bytes only.
  std::vector<uint8_t> buf(kLen);
  for (int k = 0; k < kWriters * kRounds; ++k) {
    size_t got = 0;
    while (got < buf.size()) got += b->Read(std::span(buf).subspan(got)).n;
    for (uint8_t c : buf) ASSERT_EQ(c, buf[0]);
  }
  for (auto& t : ws) t.join();
}

// One direction with a close error per side: a write returns when the reader took it all, in
// several reads; each side reports the error the other closed with; deadlines time out.
// Each direction closes on its own: after a's CloseWrite, b reads the end of the stream and
// still writes to a; after a's read-side close, b's writes fail at once.
TEST(Pipe, HalfCloseEndsOneDirection) {
  auto [a, b] = PipeWithHalfClose();
  EXPECT_TRUE(a->CanCloseWrite());
  EXPECT_FALSE(Pipe().first->CanCloseWrite());
  ASSERT_FALSE(a->CloseWrite());
  uint8_t buf[8];
  EXPECT_TRUE(Is(b->Read(buf).err, errors::EOF_));
  auto w = std::async(std::launch::async, [b = b] {
    const uint8_t data[3] = {7, 8, 9};
    return b->Write(data);
  });
  IoResult r = a->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(w.get().n, 3u);
  EXPECT_TRUE(Is(a->Write(std::span(buf, 1)).err, errors::ClosedPipe));

  auto [c, d] = PipeWithHalfClose();
  ASSERT_FALSE(CloseReadPipe(*c));
  EXPECT_TRUE(Is(d->Write(std::span(buf, 1)).err, errors::ClosedPipe));
  EXPECT_TRUE(Is(CloseReadPipe(*Pipe().first), errors::Unsupported));
}

TEST(HalfPipe, HandToHandAndCloseErrors) {
  auto [r, w] = HalfPipe();
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto wrote = std::async(std::launch::async, [w = w, &data] { return w->Write(data); });
  uint8_t buf[4];
  size_t got = 0;
  for (size_t want : {4u, 4u, 2u}) {
    IoResult x = r->Read(buf);
    EXPECT_EQ(x.n, want);
    got += x.n;
  }
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(wrote.get().n, 10u);
  EXPECT_FALSE(r->SetReadDeadline(Now() - std::chrono::seconds(1)));
  EXPECT_TRUE(Is(r->Read(buf).err, errors::Timeout));
  EXPECT_FALSE(r->SetReadDeadline(kNoDeadline));
  const Error mine = Error::New("writer went");
  w->CloseWithError(mine);
  EXPECT_TRUE(Is(r->Read(buf).err, mine));
  EXPECT_TRUE(Is(r->SetReadDeadline(Now()), errors::ClosedPipe));

  auto [r2, w2] = HalfPipe();
  r2->Close();
  EXPECT_TRUE(Is(w2->Write(data).err, errors::ClosedPipe));
  EXPECT_TRUE(Is(r2->Read(buf).err, errors::ClosedPipe));
  auto [r3, w3] = HalfPipe();
  const Error gone = Error::New("reader went");
  r3->CloseWithError(gone);
  EXPECT_TRUE(Is(w3->Write(data).err, gone));
  auto [r4, w4] = HalfPipe();
  w4->Close();
  EXPECT_TRUE(Is(r4->Read(buf).err, errors::EOF_));
}

// Several parts in one write: reads take across their boundaries (empty parts are nothing), the
// write returns once the last byte was taken; a reader that goes away ends it with what was
// taken.
TEST(HalfPipe, PartsAreOneHandOff) {
  auto [r, w] = HalfPipe();
  const uint8_t a[3] = {1, 2, 3}, b[5] = {4, 5, 6, 7, 8};
  const std::span<const uint8_t> parts[] = {{}, a, {}, b, {}};
  auto wrote = std::async(std::launch::async, [w = w, &parts] { return w->WriteParts(parts); });
  uint8_t buf[4];
  std::vector<uint8_t> got;
  for (size_t want : {4u, 4u}) {
    IoResult x = r->Read(buf);
    ASSERT_EQ(x.n, want);
    got.insert(got.end(), buf, buf + x.n);
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  IoResult done = wrote.get();
  EXPECT_EQ(done.n, 8u);
  EXPECT_FALSE(done.err);
  const std::span<const uint8_t> empty[] = {{}, {}};
  EXPECT_EQ(w->WriteParts(empty).n, 0u);

  auto partly = std::async(std::launch::async, [w = w, &parts] { return w->WriteParts(parts); });
  uint8_t big[16];
  EXPECT_EQ(r->Read(std::span(big, 2)).n, 2u);
  r->Close();
  IoResult cut = partly.get();
  EXPECT_EQ(cut.n, 2u);
  EXPECT_TRUE(Is(cut.err, errors::ClosedPipe));
}

// A writer task and a reader task hand many writes over, each reader's take that empties a write
// waking the writer while the reader goes on (it copies, and every few writes it sleeps): every
// byte arrives in order and both finish, on fibers as on threads.
TEST(HalfPipe, TasksHandOverManyWrites) {
  auto [r, w] = HalfPipe();
  constexpr int kWrites = 400;
  std::atomic<bool> wrote{false}, read{false};
  std::atomic<size_t> wrote_bytes{0};
  std::vector<uint8_t> got;
  StartTask("pipe-writer", [w = w, &wrote, &wrote_bytes] {
    std::vector<uint8_t> a(3000), b(1500);
    uint8_t next = 0;
    for (int i = 0; i < kWrites; ++i) {
      const size_t n = 1 + static_cast<size_t>(i * 37) % a.size();
      for (size_t k = 0; k < n; ++k) a[k] = next++;
      for (uint8_t& c : b) c = next++;
      const std::span<const uint8_t> parts[] = {std::span(a).first(n), b};
      IoResult x = w->WriteParts(parts);
      if (x.err || x.n != n + b.size()) return;
      wrote_bytes += x.n;
    }
    w->Close();
    wrote = true;
  });
  StartTask("pipe-reader", [r = r, &read, &got] {
    uint8_t buf[1024];
    for (int reads = 1;; ++reads) {
      IoResult x = r->Read(buf);
      got.insert(got.end(), buf, buf + x.n);
      if (x.err) break;
      if (reads % 16 == 0) runtime::SleepFor(std::chrono::microseconds(200));
    }
    read = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return wrote.load() && read.load(); }));
  ASSERT_EQ(got.size(), wrote_bytes.load());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i)) << i;
}

}  // namespace
}  // namespace torvane::net::deadline::pipe_test
