// A body diverted to a sink and attached to a source: what was queued goes first, a writer
// waiting for room moves over, the end and failures reach the other side once, and reads and
// writes on the stream itself answer the body's deadline and failure.
#include "core/common/http2/body.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace torvane::http2 {
namespace {

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Records what reaches it, as the stream under a diverted body would.
class RecordingSink final : public BodySink {
 public:
  net::IoResult Write(std::span<const uint8_t> head, std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    if (writes_fail) return {0, errors::NetClosing};
    got.append(head.begin(), head.end());
    got.append(p.begin(), p.end());
    ++writes;
    return {p.size(), {}};
  }
  void CloseWrite() override {
    std::lock_guard lk(mu);
    ++closes;
  }
  void Abort(const Error& err) override {
    std::lock_guard lk(mu);
    ++aborts;
    abort_err = err;
  }
  void SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(mu);
    deadline = t;
  }
  std::mutex mu;
  std::string got;
  int writes = 0, closes = 0, aborts = 0;
  bool writes_fail = false;
  Error abort_err;
  TimePoint deadline = kNoDeadline;
};

// Hands out its text, then blocks until its deadline passes or it is aborted.
class BlockingSource final : public BodySource {
 public:
  explicit BlockingSource(std::string text) : text_(std::move(text)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    std::unique_lock lk(mu_);
    if (!text_.empty()) {
      const size_t n = std::min(p.size(), text_.size());
      std::memcpy(p.data(), text_.data(), n);
      text_.erase(0, n);
      return {n, {}};
    }
    for (;;) {
      if (aborted_) return {0, errors::NetClosing};
      if (deadline_ != kNoDeadline && Now() >= deadline_) return {0, errors::Timeout};
      if (deadline_ == kNoDeadline) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, deadline_);
      }
    }
  }
  void Abort(const Error&) override {
    std::lock_guard lk(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  void SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool aborted_ = false;
  TimePoint deadline_ = kNoDeadline;
};

TEST(BodyDivert, QueuedFirstThenStraightToTheSink) {
  struct Case {
    const char* name;
    bool close_before;  // the writer ended before the divert
  };
  for (const Case c : {Case{"open", false}, Case{"closed before", true}}) {
    SCOPED_TRACE(c.name);
    Body body;
    ASSERT_FALSE(body.Write(View("ab")).err);
    ASSERT_FALSE(body.Write(View("[h]"), View("cd")).err);
    if (c.close_before) body.CloseWrite();
    body.SetWriteDeadline(After(seconds(30)));
    auto sink = std::make_shared<RecordingSink>();
    body.Divert(sink);
    EXPECT_EQ(sink->got, "ab[h]cd");
    EXPECT_NE(sink->deadline, kNoDeadline);
    EXPECT_EQ(body.Buffered(), 0u);
    if (c.close_before) {
      EXPECT_EQ(sink->closes, 1);
      EXPECT_TRUE(Is(body.Write(View("x")).err, errors::ClosedPipe));
      continue;
    }
    auto w = body.Write(View("<"), View("ef"));
    EXPECT_EQ(w.n, 2u);
    EXPECT_EQ(sink->got, "ab[h]cd<ef");
    body.CloseWrite();
    body.CloseWrite();
    EXPECT_EQ(sink->closes, 1);
    EXPECT_TRUE(Is(body.Write(View("x")).err, errors::ClosedPipe));
    // A failure after the end still reaches the sink once (its stream may be reset).
    body.Fail(Error::New("late"));
    body.Fail(Error::New("later"));
    EXPECT_EQ(sink->aborts, 1);
  }
}

TEST(BodyDivert, WaitingWriterMovesOverAndFailuresAbortOnce) {
  Body body(16);
  const std::string big(1000, 'z');
  auto writer = std::async(std::launch::async, [&] { return body.Write(View(big)); });
  while (body.Buffered() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto sink = std::make_shared<RecordingSink>();
  body.Divert(sink);
  ASSERT_EQ(writer.wait_for(seconds(10)), std::future_status::ready);
  auto w = writer.get();
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, big.size());
  EXPECT_EQ(sink->got, big);

  // The stream's own failure is the write's; a failure of the body overrides it and aborts
  // the sink once.
  {
    std::lock_guard lk(sink->mu);
    sink->writes_fail = true;
  }
  EXPECT_TRUE(Is(body.Write(View("x")).err, errors::NetClosing));
  const Error gone = Error::New("gone");
  body.Fail(gone);
  body.Fail(Error::New("again"));
  EXPECT_EQ(sink->aborts, 1);
  EXPECT_TRUE(Is(sink->abort_err, gone));
  EXPECT_TRUE(Is(body.Write(View("x")).err, gone));

  // A body that failed before the divert aborts the sink at once and never writes to it.
  Body failed;
  failed.Write(View("q"));
  failed.Fail(gone);
  auto late = std::make_shared<RecordingSink>();
  failed.Divert(late);
  EXPECT_EQ(late->aborts, 1);
  EXPECT_EQ(late->writes, 0);
}

TEST(BodyAttach, QueueThenSourceWithDeadlinesAndFailure) {
  Body body;
  body.Push(View("queued "));
  body.SetReadDeadline(After(std::chrono::milliseconds(100)));
  // A reader waiting on the empty queue moves to the source once it is attached.
  Body waiting;
  uint8_t one[64];
  auto early = std::async(std::launch::async, [&] { return waiting.Read(one); });
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  waiting.Attach(std::make_shared<BlockingSource>("late"));
  ASSERT_EQ(early.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(early.get().n, 4u);

  body.Attach(std::make_shared<BlockingSource>("from the stream"));
  std::string got;
  uint8_t buf[8];
  for (;;) {
    auto r = body.Read(buf);
    got.append(buf, buf + r.n);
    if (r.err) {
      // The deadline given before the attach holds on the source.
      EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
      break;
    }
  }
  EXPECT_EQ(got, "queued from the stream");

  body.SetReadDeadline(kNoDeadline);
  auto blocked = std::async(std::launch::async, [&] { return body.Read(buf); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const Error gone = Error::New("gone");
  body.Fail(gone);
  ASSERT_EQ(blocked.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(Is(blocked.get().err, gone));
  EXPECT_TRUE(Is(body.Read(buf).err, gone));
}

}  // namespace
}  // namespace torvane::http2
