#pragma once
// The connection conformance suite: what every `net::Conn` must do, run against a connected pair
// that a factory makes. A transport joins with one line in its area's test binary:
//
//   CONN_CONFORMANCE(Tls, {.make = MakeTlsPair});
//
// Include this header in one test file per test binary (it defines the tests themselves).
//
// Cases: bytes both ways at once in large writes, zero-length writes, half-close in both
// directions, deadlines in the past and in the future (and moved from another thread while a
// call waits), Close while a read and a write are blocked, and a read that must go on while a
// write of the same connection is blocked because the peer does not read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/copy.h"
#include "core/common/runtime/time.h"
#include "testing/skip.h"

namespace torvane::net::conntest {

using ConnPair = std::pair<ConnPtr, ConnPtr>;

struct ConnCase {
  std::function<ConnPair()> make;  // a connected pair; the suite closes both ends
  bool half_close = true;          // CloseWrite on either end gives the other end EOF
  // A zero-length write is the framing's own end-of-message marker (Snell's inner streams),
  // so the case that expects it to send nothing does not apply.
  bool empty_write_is_marker = false;
  // The most a write may hold before it blocks when the peer does not read (bytes that both ends
  // and the layers between buffer); the blocked-write cases write more than that.
  size_t buffered_at_most = 16 << 20;
  // Close ends a write blocked in the layer below. A stream of a multiplexed session without
  // flow control cannot: its frame is half on the shared connection, which only the peer's
  // session can drain; such a write ends (with an error) once the peer end closes too.
  bool close_ends_blocked_write = true;
  // Why the pair cannot be made on this machine (a peer program is missing); empty: it can.
  std::function<std::string()> unavailable;
};

namespace detail {

// No case may hang a test run; generous, since a loaded machine runs the slower layers (KCP,
// the sanitizer builds of the obfuscating codecs) at a few MB/s.
inline constexpr auto kGuard = std::chrono::seconds(60);

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// Reads exactly n bytes (or to the first error); what was read.
inline std::vector<uint8_t> ReadN(Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    IoResult r = c.Read(std::span(out).subspan(got));
    got += r.n;
    if (r.err) break;
  }
  out.resize(got);
  return out;
}

// Reads to the end of the stream; the bytes and the error that ended it.
inline std::pair<std::vector<uint8_t>, Error> ReadToEnd(Conn& c) {
  std::vector<uint8_t> out;
  uint8_t buf[32 * 1024];
  for (;;) {
    IoResult r = c.Read(buf);
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) return {out, r.err};
  }
}

template <typename T>
bool Ready(std::future<T>& f, Duration within = kGuard) {
  return f.wait_for(within) == std::future_status::ready;
}

}  // namespace detail

class ConnConformance : public ::testing::TestWithParam<ConnCase> {
 protected:
  void SetUp() override {
    if (GetParam().unavailable) {
      if (std::string why = GetParam().unavailable(); !why.empty())
        TORVANE_SKIP_WITHOUT_PEER() << why;
    }
    ConnPair p = GetParam().make();
    a = std::move(p.first);
    b = std::move(p.second);
    ASSERT_TRUE(a && b);
  }
  void TearDown() override {
    if (a) a->Close();
    if (b) b->Close();
  }
  // Closes both ends so that a hung case ends its helpers; then the case fails.
  void Unstick() {
    a->Close();
    b->Close();
  }

  ConnPtr a, b;
};

// Several MiB each way at once, in writes larger than any buffer: every byte arrives in order.
TEST_P(ConnConformance, LargeWritesBothWaysAtOnce) {
  const auto up = detail::Pattern(3 << 20, 1), down = detail::Pattern(2 << 20, 2);
  auto wa = std::async(std::launch::async, [&] { return a->Write(up); });
  auto wb = std::async(std::launch::async, [&] { return b->Write(down); });
  auto rb = std::async(std::launch::async, [&] { return detail::ReadN(*b, up.size()); });
  auto ra = std::async(std::launch::async, [&] { return detail::ReadN(*a, down.size()); });
  if (!detail::Ready(rb) || !detail::Ready(ra) || !detail::Ready(wa) || !detail::Ready(wb)) {
    Unstick();
    FAIL() << "stalled";
  }
  EXPECT_TRUE(rb.get() == up);
  EXPECT_TRUE(ra.get() == down);
  IoResult w1 = wa.get(), w2 = wb.get();
  EXPECT_FALSE(w1.err) << w1.err.Text();
  EXPECT_EQ(w1.n, up.size());
  EXPECT_FALSE(w2.err) << w2.err.Text();
  EXPECT_EQ(w2.n, down.size());
}

// A zero-length write succeeds without sending anything; the stream goes on unchanged.
TEST_P(ConnConformance, ZeroLengthWritesSendNothing) {
  if (GetParam().empty_write_is_marker) GTEST_SKIP() << "a zero-length write is a marker";
  const auto data = detail::Pattern(1000, 3);
  // The reader runs first: some connections hand a write straight to a waiting read.
  auto got = std::async(std::launch::async, [&] { return detail::ReadN(*b, data.size()); });
  // The writes run apart too, so that one that blocks fails the case instead of hanging it.
  auto wrote = std::async(std::launch::async, [&] {
    IoResult z = a->Write({});
    EXPECT_FALSE(z.err) << z.err.Text();
    EXPECT_EQ(z.n, 0u);
    EXPECT_FALSE(a->Write(data).err);
    EXPECT_FALSE(a->Write({}).err);
  });
  if (!detail::Ready(wrote) || !detail::Ready(got)) {
    Unstick();
    FAIL() << "stalled";
  }
  EXPECT_TRUE(got.get() == data);
}

// Either end may end its sending: the other reads everything, then EOF, and can still answer.
TEST_P(ConnConformance, HalfCloseBothWays) {
  if (!GetParam().half_close) GTEST_SKIP() << "no half-close";
  for (bool second_closes : {false, true}) {
    SCOPED_TRACE(second_closes ? "second end closes its sending" : "first end closes its sending");
    if (second_closes) {  // a fresh pair for the other way round
      Unstick();
      ConnPair p = GetParam().make();
      a = std::move(p.first);
      b = std::move(p.second);
    }
    const ConnPtr closer = second_closes ? b : a, other = second_closes ? a : b;
    const auto data = detail::Pattern(200000, 4), answer = detail::Pattern(70000, 5);
    auto sent = std::async(std::launch::async, [&, c = closer] {
      IoResult w = c->Write(data);
      return w.err ? w.err : CloseWrite(c);
    });
    auto got = std::async(std::launch::async, [o = other] { return detail::ReadToEnd(*o); });
    if (!detail::Ready(got) || !detail::Ready(sent)) {
      Unstick();
      FAIL() << "stalled";
    }
    EXPECT_FALSE(sent.get());
    auto [bytes, err] = got.get();
    EXPECT_TRUE(bytes == data);
    EXPECT_TRUE(Is(err, errors::EOF_)) << err.Text();
    // The closer still reads what the other end sends after the half-close.
    auto reply = std::async(std::launch::async,
                            [&, c = closer] { return detail::ReadN(*c, answer.size()); });
    IoResult w = other->Write(answer);
    EXPECT_FALSE(w.err) << w.err.Text();
    if (!detail::Ready(reply)) {
      Unstick();
      FAIL() << "stalled";
    }
    EXPECT_TRUE(reply.get() == answer);
  }
}

// A deadline in the past fails the call at once with the timeout error; cleared, the connection
// works again.
TEST_P(ConnConformance, DeadlineInThePast) {
  ASSERT_FALSE(a->SetReadDeadline(Now() - std::chrono::seconds(1)));
  uint8_t buf[16];
  const TimePoint start = Now();
  IoResult r = a->Read(buf);
  EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
  EXPECT_TRUE(Is(r.err, errors::Timeout)) << r.err.Text();
  EXPECT_LT(Now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(a->SetReadDeadline(kNoDeadline));
  const auto data = detail::Pattern(100, 6);
  auto got = std::async(std::launch::async, [&] { return detail::ReadN(*a, data.size()); });
  EXPECT_FALSE(b->Write(data).err);
  if (!detail::Ready(got)) {
    Unstick();
    FAIL() << "stalled";
  }
  EXPECT_TRUE(got.get() == data);

  ASSERT_FALSE(b->SetWriteDeadline(Now() - std::chrono::seconds(1)));
  IoResult w = b->Write(data);
  EXPECT_TRUE(w.err.Timeout()) << w.err.Text();
}

// A deadline in the future ends a waiting read when it passes, not before; moved from another
// thread, it wakes the waiting read at once; pushed out, bytes that arrive in time are read.
TEST_P(ConnConformance, DeadlineInTheFutureAndMovedWhileWaiting) {
  uint8_t buf[16];
  TimePoint start = Now();
  ASSERT_FALSE(a->SetReadDeadline(Now() + std::chrono::milliseconds(200)));
  IoResult r = a->Read(buf);
  EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
  EXPECT_GE(Now() - start, std::chrono::milliseconds(150));
  EXPECT_LT(Now() - start, std::chrono::seconds(5));

  ASSERT_FALSE(a->SetReadDeadline(kNoDeadline));
  auto waiting = std::async(std::launch::async, [&] { return a->Read(buf); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Now();
  a->SetReadDeadline(Now());  // from this thread, while the read waits
  if (!detail::Ready(waiting, std::chrono::seconds(5))) {
    Unstick();
    FAIL() << "a deadline moved while a read waited did not wake it";
  }
  EXPECT_TRUE(waiting.get().err.Timeout());
  EXPECT_LT(Now() - start, std::chrono::seconds(2));

  ASSERT_FALSE(a->SetReadDeadline(Now() + std::chrono::seconds(10)));
  const auto data = detail::Pattern(10, 7);
  auto got = std::async(std::launch::async, [&] { return detail::ReadN(*a, data.size()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(b->Write(data).err);
  if (!detail::Ready(got)) {
    Unstick();
    FAIL() << "stalled";
  }
  EXPECT_TRUE(got.get() == data);
}

// Close from another thread ends a blocked read and a blocked write of the same connection.
TEST_P(ConnConformance, CloseEndsABlockedReadAndABlockedWrite) {
  const auto big = detail::Pattern(GetParam().buffered_at_most + (1 << 20), 8);
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    return a->Read(buf);
  });
  auto writer = std::async(std::launch::async, [&] { return a->Write(big); });  // b never reads
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(detail::Ready(reader, Duration(0))) << "the read did not block";
  EXPECT_FALSE(detail::Ready(writer, Duration(0))) << "the write did not block";
  a->Close();
  if (!GetParam().close_ends_blocked_write) {
    if (!detail::Ready(reader, std::chrono::seconds(20))) {
      Unstick();
      FAIL() << "Close did not end the blocked read";
    }
    b->Close();
  }
  if (!detail::Ready(reader, std::chrono::seconds(20)) ||
      !detail::Ready(writer, std::chrono::seconds(20))) {
    Unstick();
    FAIL() << "Close did not end the blocked calls";
  }
  EXPECT_TRUE(reader.get().err);
  IoResult w = writer.get();
  EXPECT_TRUE(w.err);
  EXPECT_LT(w.n, big.size());
}

// While a write blocks because the peer does not read, the same connection still reads what the
// peer sends: one direction never waits for the other.
TEST_P(ConnConformance, ReadGoesOnWhileAWriteIsBlocked) {
  const auto down = detail::Pattern(GetParam().buffered_at_most + (1 << 20), 9);
  const auto up = detail::Pattern(256 * 1024, 10);
  auto writer =
      std::async(std::launch::async, [&] { return a->Write(down); });  // blocks: b not reading
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto sender = std::async(std::launch::async, [&] { return b->Write(up); });
  auto got = std::async(std::launch::async, [&] { return detail::ReadN(*a, up.size()); });
  if (!detail::Ready(got, std::chrono::seconds(30))) {
    Unstick();
    FAIL() << "the read waited for the blocked write";
  }
  EXPECT_TRUE(got.get() == up);
  EXPECT_FALSE(sender.get().err);
  // Now b reads, and the blocked write completes.
  auto drained = std::async(std::launch::async, [&] { return detail::ReadN(*b, down.size()); });
  if (!detail::Ready(drained) || !detail::Ready(writer)) {
    Unstick();
    FAIL() << "stalled";
  }
  EXPECT_TRUE(drained.get() == down);
  EXPECT_FALSE(writer.get().err);
}

}  // namespace torvane::net::conntest

// Runs the suite on a transport: CONN_CONFORMANCE(Name, ConnCase{...}).
#define CONN_CONFORMANCE(name, ...)                \
  using ::torvane::net::conntest::ConnConformance; \
  INSTANTIATE_TEST_SUITE_P(name, ConnConformance,  \
                           ::testing::Values(::torvane::net::conntest::ConnCase __VA_ARGS__))
