#include "core/common/net/conn_helpers.h"

#include <gtest/gtest.h>

#include "core/common/net/deadline/conn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/wrapper.h"

namespace torvane::net::conn_helpers_test {
namespace {

class HandshakeLayer final : public ConnWrapper {
 public:
  HandshakeLayer(ConnPtr inner, bool need) : ConnWrapper(std::move(inner)), need_(need) {}
  std::optional<bool> NeedHandshake() const override { return need_; }

 private:
  bool need_;
};

TEST(NeedHandshake, AsksTheFirstLayerThatKnows) {
  auto [a, b] = deadline::Pipe();
  EXPECT_FALSE(NeedHandshake(a));
  ConnPtr early = std::make_shared<HandshakeLayer>(a, true);
  EXPECT_TRUE(NeedHandshake(early));
  EXPECT_TRUE(NeedHandshake(std::make_shared<PassThroughWrapper>(early)));
  EXPECT_FALSE(NeedHandshake(std::make_shared<HandshakeLayer>(early, false)));
  // A wrapper whose writes pass through answers for the layer below when asked directly (the
  // tunnel asks the outermost connection only), as the read-deadline emulation does.
  EXPECT_EQ(std::make_shared<PassThroughWrapper>(early)->NeedHandshake(),
            std::optional<bool>(true));
  EXPECT_EQ(deadline::NewConn(early)->NeedHandshake(), std::optional<bool>(true));
  EXPECT_EQ(std::make_shared<PassThroughWrapper>(a)->NeedHandshake(), std::nullopt);
}

TEST(SetupContextForConn, FinishBeforeTheEndChangesNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [a, b] = deadline::Pipe();
  auto finish = SetupContextForConn(ctx, a);
  const Error handshake = Error::New("handshake failed");
  Error err = handshake;
  finish(&err);
  EXPECT_TRUE(err.SameAs(handshake));
  cancel();
  // The connection stays open: a write still reaches the peer's read.
  ASSERT_FALSE(b->SetReadDeadline(After(seconds(2))));
  std::thread t([a = a] {
    uint8_t x = 1;
    a->Write({&x, 1});
  });
  uint8_t buf[1];
  EXPECT_FALSE(b->Read(buf).err);
  t.join();
}

TEST(SetupContextForConn, CancelClosesTheConnAndReplacesTheError) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [a, b] = deadline::Pipe();
  auto finish = SetupContextForConn(ctx, a);
  std::thread t([cancel = cancel] { cancel(); });
  // The blocked handshake read ends when the context closes the connection.
  uint8_t buf[1];
  IoResult r = a->Read(buf);
  EXPECT_TRUE(Is(r.err, errors::ClosedPipe));
  Error err = r.err;
  finish(&err);
  EXPECT_TRUE(Is(err, errors::Canceled));
  finish(nullptr);  // no pointer: nothing to store
  t.join();
}

}  // namespace
}  // namespace torvane::net::conn_helpers_test
