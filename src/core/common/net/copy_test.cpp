#include "core/common/net/copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/common/net/write_size.h"
#include "testing/blocked.h"
#include "testing/bytes.h"
#include "testing/wait.h"

namespace torvane::net::copy_test {
namespace {

using namespace std::chrono_literals;

// A wrapper with the knobs the copier looks at: bytes held in front of the stream, an optional
// byte transform (which makes it impossible to bypass), and an early-connection mode whose reader
// becomes replaceable after the first read.
class TestWrapper : public Conn {
 public:
  explicit TestWrapper(ConnPtr inner) : inner_(std::move(inner)) {}
  std::vector<uint8_t> cached;
  uint8_t xor_key = 0;         // non-zero: reads are transformed, so the reader is not replaceable
  bool early = false;          // replaceable only after the first read
  bool opaque_writer = false;  // writes must go through the wrapper
  bool early_writer = false;   // the writer becomes replaceable after the first write
  int writes = 0;
  bool can_close_write = true;
  int reads = 0;
  bool closed = false;

  IoResult Read(std::span<uint8_t> p) override {
    reads++;
    if (!cached.empty()) {
      size_t n = std::min(p.size(), cached.size());
      std::copy_n(cached.begin(), n, p.begin());
      cached.erase(cached.begin(), cached.begin() + static_cast<long>(n));
      return {n, {}};
    }
    IoResult r = inner_->Read(p);
    for (size_t i = 0; i < r.n; i++) p[i] ^= xor_key;
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override {
    writes++;
    return inner_->Write(p);
  }
  Error Close() override {
    closed = true;
    return inner_->Close();
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override {
    return cached.empty() && xor_key == 0 && (!early || reads > 0);
  }
  bool ReaderPossiblyReplaceable() const override { return early && reads == 0; }
  bool WriterReplaceable() const override {
    return !opaque_writer && (!early_writer || writes > 0);
  }
  bool WriterPossiblyReplaceable() const override { return early_writer && writes == 0; }
  std::vector<uint8_t> ReadCached() override {
    if (xor_key) return {};
    return std::exchange(cached, {});
  }
  bool CanCloseWrite() const override { return false; }  // leaves it to the layer below

 private:
  ConnPtr inner_;
};

struct Pair {
  std::shared_ptr<TCPConn> a, b;
};

Pair MakePair() {
  auto ln = *ListenTCP("tcp4", *AddrPort::Parse("127.0.0.1:0"));
  auto c = DialTCP(Background(), AddrPort(), ln->Address().AddrPort());
  EXPECT_TRUE(c.ok()) << c.error().Text();
  auto s = ln->AcceptTCP();
  EXPECT_TRUE(s.ok());
  return {*c, *s};
}

using torvane::testing::Pattern;

// Sends data on `from` then half-closes it; collects everything `to` reads until its end.
std::vector<uint8_t> Transfer(const ConnPtr& from, const ConnPtr& to,
                              const std::vector<uint8_t>& data) {
  std::thread sender([&] {
    EXPECT_FALSE(from->Write(data).err);
    EXPECT_FALSE(CloseWrite(from));
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = to->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
    if (r.err) {
      EXPECT_TRUE(Is(r.err, errors::EOF_)) << r.err.Text();
      break;
    }
  }
  sender.join();
  return got;
}

// client -> (left.a | left.b) =copy=> (right.a | right.b) -> sink
TEST(CopyTest, WrapperChainHandsOnCachedBytesThenSplices) {
  Pair left = MakePair(), right = MakePair();
  auto src = std::make_shared<TestWrapper>(left.b);
  src->cached = {'H', 'E', 'A', 'D'};
  auto outer = std::make_shared<TestWrapper>(src);  // two layers deep
  auto dst = std::make_shared<TestWrapper>(right.a);
  uint64_t splices = SpliceCopyCount();

  std::promise<Result<int64_t>> copied;
  std::thread copier([&] {
    auto r = Copy(dst, outer);
    EXPECT_FALSE(CloseWrite(dst));  // found on the socket below the wrapper
    copied.set_value(r);
  });
  std::vector<uint8_t> data = Pattern(6 << 20);
  std::vector<uint8_t> got = Transfer(left.a, right.b, data);
  copier.join();
  auto r = copied.get_future().get();

  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, static_cast<int64_t>(data.size() + 4));
  ASSERT_EQ(got.size(), data.size() + 4);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4, "HEAD"));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 4));
  EXPECT_EQ(SpliceCopyCount(), splices + 1);
  EXPECT_EQ(src->reads, 0);   // everything bypassed the wrappers
  EXPECT_FALSE(dst->closed);  // half-closed, not closed
}

TEST(CopyTest, WrapperThatChangesBytesIsNeverBypassed) {
  Pair left = MakePair(), right = MakePair();
  auto src = std::make_shared<TestWrapper>(left.b);
  src->xor_key = 0x5a;
  uint64_t splices = SpliceCopyCount();
  std::promise<Result<int64_t>> copied;
  std::thread copier([&] {
    copied.set_value(Copy(right.a, src));
    right.a->CloseWrite();
  });
  std::vector<uint8_t> data = Pattern(1 << 20);
  std::vector<uint8_t> got = Transfer(left.a, right.b, data);
  copier.join();
  ASSERT_TRUE(copied.get_future().get().ok());
  ASSERT_EQ(got.size(), data.size());
  for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(got[i], data[i] ^ 0x5a) << i;
  EXPECT_EQ(SpliceCopyCount(), splices);
}

// A layer that counts what passes (the connection statistics) on either end: the copy steps
// past both, splices between the sockets below and tells each layer every byte that moved.
class CountingLayer final : public TestWrapper {
 public:
  using TestWrapper::TestWrapper;
  std::atomic<int64_t> read_counted{0}, write_counted{0};
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  bool CountsOnly() const override { return true; }
  void CountRead(int64_t n) override { read_counted += n; }
  void CountWrite(int64_t n) override { write_counted += n; }
};

// A framing writer that asks for writes of at most `limit` bytes, and records the largest.
class SizedWriter final : public TestWrapper, public WriteSizeHint {
 public:
  SizedWriter(ConnPtr inner, size_t limit) : TestWrapper(std::move(inner)), limit_(limit) {
    opaque_writer = true;
  }
  std::atomic<size_t> largest{0};
  IoResult Write(std::span<const uint8_t> p) override {
    if (p.size() > largest) largest = p.size();
    return TestWrapper::Write(p);
  }
  size_t PreferredWriteSize() const override { return limit_; }

 private:
  size_t limit_;
};

// Both read paths (a plain socket, a layer that changes the bytes) keep to the writer's size
// while bytes keep coming, and lose nothing.
TEST(CopyTest, CopyKeepsToTheWritersPreferredSize) {
  for (bool plain_source : {true, false}) {
    SCOPED_TRACE(plain_source ? "plain socket" : "transforming layer");
    Pair left = MakePair(), right = MakePair();
    auto dst = std::make_shared<SizedWriter>(right.a, 65024);
    ConnPtr src = left.b;
    if (!plain_source) {
      auto w = std::make_shared<TestWrapper>(left.b);
      w->xor_key = 0x33;
      src = w;
    }
    std::promise<Result<int64_t>> copied;
    std::thread copier([&] {
      copied.set_value(Copy(dst, src));
      right.a->CloseWrite();
    });
    std::vector<uint8_t> data = Pattern(4 << 20);
    std::vector<uint8_t> got = Transfer(left.a, right.b, data);
    copier.join();
    ASSERT_TRUE(copied.get_future().get().ok());
    ASSERT_EQ(got.size(), data.size());
    if (!plain_source)
      for (auto& b : got) b ^= 0x33;
    EXPECT_TRUE(got == data);
    EXPECT_LE(dst->largest.load(), 65024u);
    EXPECT_GT(dst->largest.load(), 4096u);  // the large reads were taken, only capped
  }
}

TEST(CopyTest, CountingLayersAreToldWhatMovedAndTheCopySplices) {
  Pair left = MakePair(), right = MakePair();
  auto src = std::make_shared<CountingLayer>(left.b);
  auto dst = std::make_shared<CountingLayer>(right.a);
  uint64_t splices = SpliceCopyCount();
  std::promise<Result<int64_t>> copied;
  std::thread copier([&] {
    copied.set_value(Copy(dst, src));
    right.a->CloseWrite();
  });
  std::vector<uint8_t> data = Pattern(3 << 20);
  std::vector<uint8_t> got = Transfer(left.a, right.b, data);
  copier.join();
  auto r = copied.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(got, data);
  EXPECT_EQ(SpliceCopyCount(), splices + 1);
  EXPECT_EQ(src->reads, 0);
  EXPECT_EQ(dst->writes, 0);
  EXPECT_EQ(src->read_counted.load(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(src->write_counted.load(), 0);
  EXPECT_EQ(dst->write_counted.load(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(dst->read_counted.load(), 0);
}

TEST(CopyTest, EarlyReaderIsBypassedOnceReplaceable) {
  Pair left = MakePair(), right = MakePair();
  auto src = std::make_shared<TestWrapper>(left.b);
  src->early = true;
  uint64_t splices = SpliceCopyCount();
  std::thread copier([&] {
    EXPECT_TRUE(Copy(right.a, src).ok());
    right.a->CloseWrite();
  });
  std::vector<uint8_t> data = Pattern(2 << 20);
  std::vector<uint8_t> got = Transfer(left.a, right.b, data);
  copier.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(src->reads, 1);  // one read through the wrapper, then straight from the socket
  EXPECT_EQ(SpliceCopyCount(), splices + 1);
}

// The writer's twin: a layer whose writes stop changing anything after the first (a flow that
// goes direct) is written once and then stepped past, and the copy splices.
TEST(CopyTest, EarlyWriterIsBypassedOnceReplaceable) {
  Pair left = MakePair(), right = MakePair();
  auto dst = std::make_shared<TestWrapper>(right.a);
  dst->early_writer = true;
  uint64_t splices = SpliceCopyCount();
  std::thread copier([&] {
    EXPECT_TRUE(Copy(dst, left.b).ok());
    right.a->CloseWrite();
  });
  std::vector<uint8_t> data = Pattern(2 << 20);
  std::vector<uint8_t> got = Transfer(left.a, right.b, data);
  copier.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(dst->writes, 1);
  EXPECT_EQ(SpliceCopyCount(), splices + 1);
}

// A copy blocked on its source ends when the source's deadline passes or it is closed, with the
// errors a read would give: on the splice path (socket to socket) and on the buffered path from
// a socket (to a writer that must not be bypassed).
TEST(CopyTest, BlockedSpliceEndsOnDeadlineAndClose) {
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "socket to wrapper" : "socket to socket");
    Pair left = MakePair(), right = MakePair();
    auto wrapped = std::make_shared<TestWrapper>(right.a);
    wrapped->opaque_writer = true;
    ConnPtr dst = opaque ? ConnPtr(wrapped) : ConnPtr(right.a);
    uint64_t splices = SpliceCopyCount();
    ASSERT_FALSE(left.b->SetReadDeadline(After(50ms)));
    auto r = Copy(dst, left.b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "read tcp4 " + left.b->LocalAddr().String() + "->" +
                                    left.b->RemoteAddr().String() + ": i/o timeout");

    ASSERT_FALSE(left.b->SetReadDeadline(kNoDeadline));
    ASSERT_FALSE(left.a->Write(std::vector<uint8_t>(1000, 7)).err);
    std::promise<std::pair<Result<int64_t>, int64_t>> done;
    std::atomic<pid_t> tid{0};
    std::thread copier([&] {
      tid = testing::ThreadId();
      int64_t n = 0;
      auto res = Copy(dst, left.b, &n);
      done.set_value({res, n});
    });
    EXPECT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
    EXPECT_TRUE(testing::WaitBlocked(tid));  // it moved what there was and waits for more
    ASSERT_FALSE(left.b->Close());
    auto [res, n] = done.get_future().get();
    copier.join();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(Is(res.error(), errors::NetClosing)) << res.error().Text();
    EXPECT_EQ(n, 1000);  // what was moved before is still counted
    EXPECT_EQ(SpliceCopyCount(), splices + (opaque ? 0 : 1));
  }
}

std::vector<uint8_t> ReadN(const ConnPtr& c, size_t n) {
  std::vector<uint8_t> got(n);
  size_t have = 0;
  while (have < n) {
    IoResult r = c->Read(std::span(got).subspan(have));
    have += r.n;
    if (r.err) break;
  }
  got.resize(have);
  return got;
}

// Copies that wait for their source after a burst give their large buffers back: one from a
// socket holds none, one through a wrapper that must be read holds the small one.
TEST(CopyTest, WaitingCopiesHoldLittleBuffer) {
  Pair a_in = MakePair(), a_out = MakePair(), b_in = MakePair(), b_out = MakePair();
  auto a_dst = std::make_shared<TestWrapper>(a_out.a);
  a_dst->opaque_writer = true;
  auto b_src = std::make_shared<TestWrapper>(b_in.b);
  b_src->xor_key = 1;
  ASSERT_EQ(CopyBufferBytesHeld(), 0);
  std::thread a([&] {
    EXPECT_TRUE(Copy(a_dst, a_in.b).ok());
    a_out.a->CloseWrite();
  });
  std::thread b([&] {
    EXPECT_TRUE(Copy(b_out.a, b_src).ok());
    b_out.a->CloseWrite();
  });

  std::vector<uint8_t> burst = Pattern(300 << 10), tail = {'t', 'a', 'i', 'l'};
  std::thread sender([&] {
    EXPECT_FALSE(a_in.a->Write(burst).err);
    EXPECT_FALSE(b_in.a->Write(burst).err);
  });
  EXPECT_EQ(ReadN(a_out.b, burst.size()), burst);
  std::vector<uint8_t> got = ReadN(b_out.b, burst.size());
  sender.join();
  ASSERT_EQ(got.size(), burst.size());
  for (size_t i = 0; i < burst.size(); i++) ASSERT_EQ(got[i], burst[i] ^ 1) << i;
  ASSERT_FALSE(a_in.a->Write(tail).err);
  ASSERT_FALSE(b_in.a->Write(tail).err);
  EXPECT_EQ(ReadN(a_out.b, tail.size()), tail);
  EXPECT_EQ(ReadN(b_out.b, tail.size()).size(), tail.size());

  // Both copies are on their way back to a blocking read; give them a moment to get there.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (CopyBufferBytesHeld() != 4096 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(CopyBufferBytesHeld(), 4096);

  ASSERT_FALSE(a_in.a->CloseWrite());
  ASSERT_FALSE(b_in.a->CloseWrite());
  a.join();
  b.join();
  EXPECT_EQ(ReadN(a_out.b, 1).size(), 0u);  // the copy ended the stream behind it
  EXPECT_EQ(CopyBufferBytesHeld(), 0);
}

// A layer that must be read (it counts) but reads straight from the socket below lets a
// waiting copy hold no buffer at all; bytes after the quiet spell and the end still arrive, and
// a read deadline still ends the wait.
TEST(CopyTest, CopyWaitsBelowACountingLayerWithoutABuffer) {
  class Counting final : public PassThroughWrapper {
   public:
    using PassThroughWrapper::PassThroughWrapper;
    IoResult Read(std::span<uint8_t> p) override {
      IoResult r = inner_->Read(p);
      read += r.n;
      return r;
    }
    bool ReaderReplaceable() const override { return false; }
    Error WaitReadable() override { return inner_->WaitReadable(); }
    std::atomic<size_t> read{0};
  };
  Pair in = MakePair(), out = MakePair();
  auto src = std::make_shared<Counting>(in.b);
  ASSERT_EQ(CopyBufferBytesHeld(), 0);
  std::thread copier([&] {
    EXPECT_TRUE(Copy(out.a, src).ok());
    out.a->CloseWrite();
  });
  std::vector<uint8_t> burst = Pattern(100 << 10), tail = {'t', 'a', 'i', 'l'};
  std::thread sender([&] { EXPECT_FALSE(in.a->Write(burst).err); });
  EXPECT_EQ(ReadN(out.b, burst.size()), burst);
  sender.join();
  // A read that leaves the buffer part empty has drained the source (a burst may end on a
  // read that fills it, after which the next read takes the buffer): after the short tail the
  // copy waits below the counting layer and holds nothing.
  ASSERT_FALSE(in.a->Write(tail).err);
  EXPECT_EQ(ReadN(out.b, tail.size()), tail);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(CopyBufferBytesHeld(), 0);
  ASSERT_FALSE(in.a->Write(tail).err);
  EXPECT_EQ(ReadN(out.b, tail.size()), tail);
  ASSERT_FALSE(in.a->CloseWrite());
  copier.join();
  EXPECT_EQ(ReadN(out.b, 1).size(), 0u);
  EXPECT_EQ(src->read.load(), burst.size() + 2 * tail.size());

  // A deadline passing while the copy waits ends it with the timeout.
  Pair in2 = MakePair(), out2 = MakePair();
  auto src2 = std::make_shared<Counting>(in2.b);
  ASSERT_FALSE(src2->SetReadDeadline(Now() + 100ms));
  auto r = Copy(out2.a, src2);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
}

TEST(CopyTest, WriteFailureEndsCopyWithWriteError) {
  Pair left = MakePair(), right = MakePair();
  right.b->Close();  // the far side is gone: writes fail once the peer resets
  std::thread sender([&] {
    std::vector<uint8_t> chunk(65536, 1);
    for (int i = 0; i < 64; i++)
      if (left.a->Write(chunk).err) break;
    left.a->CloseWrite();
  });
  auto r = Copy(right.a, left.b);
  left.b->Close();  // as a relay does: the sender then fails instead of waiting for room
  sender.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("write tcp " + right.a->LocalAddr().String(), 0), 0u)
      << r.error().Text();
}

TEST(CopyTest, CloseWriteFallsBackToClose) {
  // A chain where no layer can half-close is closed completely.
  class Opaque : public Conn {
   public:
    bool closed = false;
    IoResult Read(std::span<uint8_t>) override { return {0, errors::EOF_}; }
    IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
    Error Close() override {
      closed = true;
      return {};
    }
    Addr LocalAddr() const override { return {}; }
    Addr RemoteAddr() const override { return {}; }
    Error SetDeadline(TimePoint) override { return {}; }
    Error SetReadDeadline(TimePoint) override { return {}; }
    Error SetWriteDeadline(TimePoint) override { return {}; }
  };
  auto inner = std::make_shared<Opaque>();
  auto outer = std::make_shared<TestWrapper>(inner);
  EXPECT_FALSE(CloseWrite(outer));
  EXPECT_TRUE(outer->closed);
  EXPECT_TRUE(inner->closed);

  // A source that ends at once copies nothing and reports no error; cached bytes still go.
  auto src = std::make_shared<TestWrapper>(std::make_shared<Opaque>());
  src->cached = {1, 2, 3};
  auto sink = std::make_shared<Opaque>();
  auto r = Copy(sink, src);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
}

}  // namespace
}  // namespace torvane::net::copy_test
