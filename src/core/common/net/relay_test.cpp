#include "core/common/net/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/common/net/bufconn.h"
#include "core/common/net/copy.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "testing/bytes.h"
#include "testing/conn.h"

namespace torvane::net::relay_test {
namespace {

using testing::Bytes;
using testing::ReadAll;

// A connected loopback TCP pair.
std::pair<ConnPtr, ConnPtr> TCPPair() {
  auto ln = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto dialed = Dial(Background(), "tcp", (*ln)->Address().String());
  EXPECT_TRUE(dialed.ok());
  auto acc = accepted.get();
  EXPECT_TRUE(acc.ok());
  (*ln)->Close();
  return {*dialed, *acc};
}

// Counts closes, and fails writes when asked to.
class ProbeConn final : public PassThroughWrapper {
 public:
  ProbeConn(ConnPtr inner, bool fail_writes)
      : PassThroughWrapper(std::move(inner)), fail_writes_(fail_writes) {}
  IoResult Write(std::span<const uint8_t> p) override {
    if (fail_writes_) return {0, Error::New("write refused")};
    return inner_->Write(p);
  }
  Error Close() override {
    closes++;
    return inner_->Close();
  }
  // Writes must come through this layer.
  bool WriterReplaceable() const override { return !fail_writes_; }
  std::atomic<int> closes{0};

 private:
  bool fail_writes_;
};

TEST(Relay, HalfCloseKeepsTheOtherDirectionRunning) {
  auto [lpeer, left] = TCPPair();
  auto [right, rpeer] = TCPPair();
  auto relay = std::async(std::launch::async, [l = left, r = right] { Relay(l, r); });

  ASSERT_FALSE(rpeer->Write(Bytes("pong")).err);
  ASSERT_FALSE(rpeer->CloseWrite());
  EXPECT_EQ(ReadAll(*lpeer), "pong");  // left's write side was shut: lpeer sees end of stream

  // The left-to-right direction still runs.
  std::string big(1 << 20, 'x');
  auto writer = std::async(std::launch::async, [&, lp = lpeer] {
    lp->Write(Bytes(big));
    lp->CloseWrite();
  });
  EXPECT_EQ(ReadAll(*rpeer), big);
  writer.get();
  relay.get();
  uint8_t b[1];
  EXPECT_TRUE(Is(left->Read(b).err, errors::NetClosing));
  EXPECT_TRUE(Is(right->Read(b).err, errors::NetClosing));
}

TEST(Relay, SideThatCannotHalfCloseIsClosed) {
  auto [lpeer, left] = deadline::Pipe();
  auto [right, rpeer] = TCPPair();
  auto relay = std::async(std::launch::async, [l = left, r = right] { Relay(l, r); });
  rpeer->Write(Bytes("bye"));
  rpeer->CloseWrite();
  EXPECT_EQ(ReadAll(*lpeer), "bye");
  // With left closed, the other direction ends as well and Relay returns.
  relay.get();
  EXPECT_EQ(ReadAll(*rpeer), "");
}

TEST(Relay, FailedWriteClosesBothSides) {
  auto [lpeer, left] = TCPPair();
  auto [rinner, rpeer] = TCPPair();
  auto right = std::make_shared<ProbeConn>(rinner, true);
  auto relay = std::async(std::launch::async, [l = left, r = right] { Relay(l, r); });
  lpeer->Write(Bytes("data"));
  relay.get();
  EXPECT_GE(right->closes.load(), 2);  // once for the failure, once on the way out
  EXPECT_EQ(ReadAll(*rpeer), "");
  EXPECT_EQ(ReadAll(*lpeer), "");
}

TEST(Relay, CachedBytesThroughBufferedConnArriveFirst) {
  auto [lpeer, linner] = TCPPair();
  auto [right, rpeer] = TCPPair();
  ASSERT_FALSE(lpeer->Write(Bytes("HEAD")).err);
  auto left = NewBufferedConn(linner);
  auto pk = left->Peek(4);
  ASSERT_FALSE(pk.err);
  auto relay = std::async(std::launch::async, [l = left, r = right] { Relay(l, r); });
  std::string body(300000, 'b');
  lpeer->Write(Bytes(body));
  lpeer->CloseWrite();
  rpeer->CloseWrite();
  EXPECT_EQ(ReadAll(*rpeer), "HEAD" + body);
  relay.get();
  EXPECT_EQ(left->Reader(), nullptr);  // the copier drained and bypassed the buffer
}

// A layer that adds one to each byte it reads and writes and overrides no capability flag: on
// the transforming base the relay runs both directions through it; on the pass-through base it
// says that it adds nothing, so the relay steps around it and splices the sockets below.
template <class LayerBase>
class Shift final : public LayerBase {
 public:
  using LayerBase::LayerBase;
  IoResult Read(std::span<uint8_t> p) override {
    IoResult r = LayerBase::Read(p);
    for (size_t i = 0; i < r.n; ++i) ++p[i];
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override {
    std::vector<uint8_t> shifted(p.begin(), p.end());
    for (uint8_t& b : shifted) ++b;
    return LayerBase::Write(shifted);
  }
};

TEST(Relay, TransformingLayerIsNeverSteppedAround) {
  struct Case {
    const char* name;
    std::function<ConnPtr(ConnPtr)> wrap;
    char up, down;     // what the far ends read for 'a' and 'x'
    uint64_t splices;  // copy directions that spliced
  };
  const Case cases[] = {
      {"transforming", [](ConnPtr c) { return std::make_shared<Shift<ConnWrapper>>(c); }, 'b', 'y',
       0},
      {"pass-through", [](ConnPtr c) { return std::make_shared<Shift<PassThroughWrapper>>(c); },
       'a', 'x', 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [lpeer, linner] = TCPPair();
    auto [right, rpeer] = TCPPair();
    const uint64_t splices = SpliceCopyCount();
    auto relay = std::async(std::launch::async, [l = c.wrap(linner), r = right] { Relay(l, r); });
    const std::string up(300000, 'a'), down(300000, 'x');
    // Each end sends and reads at once, so that neither direction waits for the other.
    auto send = [](ConnPtr from, const std::string& data) {
      return std::async(std::launch::async, [from, &data] {
        EXPECT_FALSE(from->Write(Bytes(data)).err);
        EXPECT_FALSE(from->CloseWrite());
      });
    };
    auto sent_up = send(lpeer, up), sent_down = send(rpeer, down);
    auto got_down = std::async(std::launch::async,
                               [lp = lpeer] { return ReadAll(*lp, std::chrono::seconds(60)); });
    EXPECT_EQ(ReadAll(*rpeer, std::chrono::seconds(60)), std::string(up.size(), c.up));
    EXPECT_EQ(got_down.get(), std::string(down.size(), c.down));
    sent_up.get();
    sent_down.get();
    relay.get();
    EXPECT_EQ(SpliceCopyCount() - splices, c.splices);
  }
}

// After one side has ended its stream, the other may stay silent only for the idle limit; while
// it keeps sending, however slowly, it runs on past that limit.
TEST(Relay, HalfClosedRelayEndsWhenTheOtherSideStaysIdle) {
  const Duration saved = RelayHalfCloseTimeout();
  SetRelayHalfCloseTimeout(milliseconds(300));
  struct Restore {
    Duration d;
    ~Restore() { SetRelayHalfCloseTimeout(d); }
  } restore{saved};

  {  // silent: ended after about the limit
    auto [lpeer, left] = TCPPair();
    auto [right, rpeer] = TCPPair();
    auto relay = std::async(std::launch::async, [l = left, r = right] { return Relay(l, r); });
    ASSERT_FALSE(rpeer->CloseWrite());
    EXPECT_EQ(ReadAll(*lpeer), "");
    const TimePoint start = Now();
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(relay.get().idle_after_half_close);
    EXPECT_GE(Now() - start, milliseconds(250));
    EXPECT_EQ(ReadAll(*rpeer), "");  // right was closed
  }
  {  // slow but steady: every byte arrives, the stream ends normally
    auto [lpeer, left] = TCPPair();
    auto [right, rpeer] = TCPPair();
    auto relay = std::async(std::launch::async, [l = left, r = right] { return Relay(l, r); });
    ASSERT_FALSE(rpeer->CloseWrite());
    EXPECT_EQ(ReadAll(*lpeer), "");
    auto reader = std::async(std::launch::async, [rp = rpeer] { return ReadAll(*rp); });
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(milliseconds(150));
      ASSERT_FALSE(lpeer->Write(Bytes("x")).err);
    }
    lpeer->CloseWrite();
    EXPECT_EQ(reader.get(), "xxxxxx");
    EXPECT_FALSE(relay.get().idle_after_half_close);
  }
}

// Without a task for its second direction the relay does not start at all: it says why, both
// sides are closed, and nothing of it is left running.
TEST(Relay, NoTaskForTheSecondDirectionClosesBothSides) {
  auto [lpeer, left] = TCPPair();
  auto [right, rpeer] = TCPPair();
  ASSERT_FALSE(rpeer->Write(Bytes("early")).err);
  const size_t running = GetTaskStats().running;
  runtime::inject::FailNextSpawns(1, "relay");
  RelayResult r = Relay(left, right);
  ASSERT_TRUE(r.start_error);
  EXPECT_NE(r.start_error.Text().find("relay: cannot start task relay"), std::string::npos)
      << r.start_error.Text();
  EXPECT_EQ(ReadAll(*lpeer), "");  // nothing relayed, and closed
  EXPECT_EQ(ReadAll(*rpeer), "");
  EXPECT_EQ(GetTaskStats().running, running);
  // The next relay starts as usual.
  auto [lpeer2, left2] = TCPPair();
  auto [right2, rpeer2] = TCPPair();
  auto relay = std::async(std::launch::async, [l = left2, r = right2] { return Relay(l, r); });
  ASSERT_FALSE(rpeer2->Write(Bytes("pong")).err);
  ASSERT_FALSE(rpeer2->CloseWrite());
  EXPECT_EQ(ReadAll(*lpeer2), "pong");
  lpeer2->Close();
  EXPECT_FALSE(relay.get().start_error);
}

}  // namespace
}  // namespace torvane::net::relay_test
