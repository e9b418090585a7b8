#include "core/listener/serve/serve.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/wait.h"

namespace torvane::listener::serve::serve_test {
namespace {

using torvane::testing::Bytes;

net::ListenerPtr Loopback() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  return *ln;
}

// Each accepted connection is served on a task of its own, a connection the accept hook turns
// away starts none, and Close returns only when the loop has left the socket: the same port
// binds again at once.
TEST(StreamListener, ServesTurnsAwayAndFreesThePortOnClose) {
  auto ln = Loopback();
  uint16_t port = ln->Address().AddrPort().Port();
  std::atomic<int> accepted{0};
  auto on_accept = [&accepted](net::ConnPtr conn) -> std::function<void()> {
    if (accepted.fetch_add(1) == 1) {  // the second client is turned away
      conn->Close();
      return {};
    }
    return [conn] {
      conn->Write(Bytes("hello"));
      conn->Close();
    };
  };
  auto l =
      StreamListener::StartWithHooks(ln, "127.0.0.1:0", "test accept", "test conn", on_accept, {});
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:0");
  EXPECT_EQ(l->Address(), "127.0.0.1:" + std::to_string(port));

  auto first = torvane::testing::Connect(port);
  ASSERT_TRUE(first);
  EXPECT_EQ(torvane::testing::ReadAll(*first), "hello");
  auto second = torvane::testing::Connect(port);
  ASSERT_TRUE(second);
  EXPECT_EQ(torvane::testing::ReadAll(*second), "");

  EXPECT_FALSE(l->Close());
  auto again = net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  (*again)->Close();
}

// A loop that waits in the admission hook ends when Close wakes it.
TEST(StreamListener, CloseWakesAWaitingAdmission) {
  std::atomic<bool> woken{false};
  StreamHooks hooks;
  hooks.admit = [](const std::function<bool()>& closed) {
    while (!closed()) runtime::SleepFor(std::chrono::milliseconds(1));
    return false;
  };
  hooks.wake = [&woken] { woken = true; };
  auto l = StreamListener::StartWithHooks(
      Loopback(), "", "test accept", "test conn",
      [](net::ConnPtr) { return std::function<void()>(); }, hooks);
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(woken);
}

// A failed read goes on while the listener is open and ends the loop once it is closed.
TEST(PacketListener, ReadsUntilClosed) {
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.ok());
  net::PacketConnPtr socket = *pc;
  std::atomic<int> datagrams{0};
  auto l = PacketListener::Start(socket, "127.0.0.1:0", "test udp", [socket, &datagrams] {
    uint8_t buf[64];
    net::Addr from;
    if (socket->ReadFrom(buf, from).err) return false;
    datagrams++;
    return true;
  });
  auto client = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 3; i++) (*client)->WriteTo(Bytes("x"), socket->LocalAddr());
  EXPECT_TRUE(torvane::testing::Eventually([&] { return datagrams.load() == 3; }));
  EXPECT_FALSE(l->Close());
  (*client)->Close();
}

}  // namespace
}  // namespace torvane::listener::serve::serve_test
