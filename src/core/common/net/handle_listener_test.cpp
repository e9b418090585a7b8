/*
 * Drives the handshake listener over loopback TCP, with a handshake whose outcome the client picks
 * by the one byte it sends. One test closes the listener before the first Accept. The other dials
 * three clients with different outcomes, then checks what Accept returns, what the rejected
 * clients read and how Close ends a waiting connection.
 */
#include "core/common/net/handle_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"

namespace torvane::net::handle_listener_test {
namespace {

// A distinct type, so the dynamic_cast below can tell the handshake's result from the raw
// connection.
class Tagged final : public PassThroughWrapper {
 public:
  using PassThroughWrapper::PassThroughWrapper;
};

// The handshake reads one byte: 'y' passes, 'n' fails, 'p' throws.
Result<ConnPtr> OneByteHandshake(const ContextPtr&, ConnPtr c) {
  uint8_t b = 0;
  if (c->Read({&b, 1}).err) return Error::New("no byte");
  if (b == 'p') throw std::runtime_error("handler blew up");
  if (b != 'y') return Error::New("refused");
  return ConnPtr(std::make_shared<Tagged>(std::move(c)));
}

TEST(HandleContextListener, CloseBeforeAcceptEndsAcceptAtOnce) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto hl = NewHandleContextListener(Background(), *ln, OneByteHandshake, nullptr);
  // Close uses up the listener's once, so the later Accept starts no accept task and finds the
  // queue already closed instead of waiting.
  EXPECT_FALSE(hl->Close());
  auto c = hl->Accept();
  EXPECT_TRUE(Is(c.error(), errors::NetClosing));
  EXPECT_EQ(c.error().Text(), "use of closed network connection");
}

TEST(HandleContextListener, HandsOutOnlySuccessfulHandshakes) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::atomic<int> panics{0};
  auto hl = NewHandleContextListener(
      Background(), *ln, OneByteHandshake, [&](const std::string& what, const std::string& stack) {
        EXPECT_EQ(what, "handler blew up");
        // The handshake task's frames, one a line.
        EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 2) << stack;
        panics++;
      });
  std::string addr = hl->Address().String();
  auto dial_send = [&](uint8_t b) {
    auto c = Dial(Background(), "tcp", addr);
    EXPECT_TRUE(c.ok());
    (*c)->Write({&b, 1});
    return *c;
  };
  ConnPtr refused = dial_send('n');
  ConnPtr thrower = dial_send('p');
  ConnPtr good = dial_send('y');
  auto got = hl->Accept();
  ASSERT_TRUE(got.ok());
  EXPECT_NE(dynamic_cast<Tagged*>(got->get()), nullptr);
  // The refused and throwing connections were closed by the listener.
  uint8_t b;
  EXPECT_TRUE(Is(refused->Read({&b, 1}).err, errors::EOF_));
  // No Close call runs for the thrower: its socket goes when the task drops the last reference,
  // after the failure was logged, so the count below is already final.
  EXPECT_TRUE(Is(thrower->Read({&b, 1}).err, errors::EOF_));
  EXPECT_EQ(panics.load(), 1);

  // A connection not taken yet (handshake done, running or not even accepted) ends with Close.
  ConnPtr pending = dial_send('y');
  EXPECT_FALSE(hl->Close());
  pending->SetReadDeadline(After(seconds(5)));
  IoResult r = pending->Read({&b, 1});
  // EOF or a reset both pass; a timeout would mean the connection was left open.
  EXPECT_TRUE(r.err && !r.err.Timeout()) << r.err.Text();
  auto after = hl->Accept();
  EXPECT_FALSE(after.ok());
  (*got)->Close();
}

}  // namespace
}  // namespace torvane::net::handle_listener_test
