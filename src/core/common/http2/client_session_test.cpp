#include "core/common/http2/client_session.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/common/net/socket.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::http2::client_session_test {
namespace {

using torvane::testing::HaveProgram;
using torvane::testing::Peer;

// nghttpd serving a folder over HTTP/2 without TLS (prior knowledge).
class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("nghttpd")) TORVANE_SKIP_WITHOUT_PEER() << "nghttpd missing";
    const std::string d = peer.Dir().Path() + "/www";
    std::filesystem::create_directories(d);
    std::ofstream(d + "/small") << "hello";
    std::ofstream(d + "/big") << std::string(100000, 'x');
    ASSERT_TRUE(peer.Start([d](uint16_t port) {
      return std::vector<std::string>{"nghttpd", "--no-tls", "-d", d, std::to_string(port)};
    })) << peer.Output();
  }
  ClientSessionPtr Connect(SessionOptions o = {}) {
    auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer.Port()));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return nullptr;
    auto s = NewClientSession(*c, o);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : nullptr;
  }
  Request Get(const std::string& path) {
    Request r;
    r.scheme = "http";
    r.authority = "127.0.0.1";
    r.path = path;
    r.max_body = 65535;
    r.deadline = After(std::chrono::seconds(5));
    return r;
  }
  Peer peer{"nghttpd"};
};

TEST_F(ClientSessionTest, ManyStreamsOnOneConnectionAndStatuses) {
  auto s = Connect();
  ASSERT_TRUE(s);
  std::vector<std::thread> askers;
  std::atomic<int> good{0};
  for (int i = 0; i < 20; ++i)
    askers.emplace_back([&] {
      auto r = s->RoundTrip(Get("/small"));
      if (r.ok() && r->status == 200 && std::string(r->body.begin(), r->body.end()) == "hello")
        ++good;
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(good, 20);
  EXPECT_EQ(s->Active(), 0u);

  auto missing = s->RoundTrip(Get("/missing"));
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);

  // A body past the limit resets that stream only; the connection serves on.
  auto big = s->RoundTrip(Get("/big"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), "body too large");
  EXPECT_FALSE(s->Broken());
  EXPECT_TRUE(s->RoundTrip(Get("/small")).ok());
  s->Close();
  EXPECT_TRUE(s->Broken());
  EXPECT_FALSE(s->RoundTrip(Get("/small")).ok());
}

TEST_F(ClientSessionTest, AServerThatGoesAwayFailsTheSession) {
  auto s = Connect();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RoundTrip(Get("/small")).ok());
  peer.Stop();
  EXPECT_TRUE(torvane::testing::Eventually([&] { return s->Broken(); }));
  auto r = s->RoundTrip(Get("/small"));
  ASSERT_FALSE(r.ok());
}

TEST_F(ClientSessionTest, QuietConnectionsArePingedAndASilentServerEndsThem) {
  SessionOptions o;
  // The pings come often; the time an answer may take leaves room for a loaded machine, and the
  // wait below is longer than it, so pings that went unanswered would have ended the session.
  o.idle_ping = std::chrono::milliseconds(100);
  o.ping_timeout = std::chrono::seconds(1);
  auto s = Connect(o);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // several answered pings
  EXPECT_FALSE(s->Broken());
  ASSERT_TRUE(s->RoundTrip(Get("/small")).ok());

  ::kill(peer.Pid(), SIGSTOP);  // the server still holds the connection but answers nothing
  const bool broken = torvane::testing::Eventually([&] { return s->Broken(); });
  ::kill(peer.Pid(), SIGCONT);
  EXPECT_TRUE(broken);
}

}  // namespace
}  // namespace torvane::http2::client_session_test
