/*
 * Exercises the four network checks against a local HTTP fixture server and a port where nothing
 * is expected to listen. SetUp starts the server and derives both addresses, and each test
 * installs its own endpoint lists before calling the checks by name.
 */
#include <gtest/gtest.h>

#include "app/bridge/fixture_test.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/skip.h"

namespace torvane::app::bridge::netcheck_test {
namespace {

// The checks against loopback endpoints put in place of the public ones.
class NetCheckTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    if (!torvane::testing::HaveProgram("python3")) TORVANE_SKIP_WITHOUT_PEER() << "python3 missing";
    // The peer supplies the port and the callback builds the command line for it, so the port is
    // not fixed in the test.
    ASSERT_TRUE(server_.Start([](uint16_t port) {
      return std::vector<std::string>{
          "python3", std::string(TARNWELL_SOURCE_DIR) + "/src/app/bridge/testdata/http_fixture.py",
          std::to_string(port)};
    }));
    base_ = "http://127.0.0.1:" + std::to_string(server_.Port());
    closed_ = "127.0.0.1:" + std::to_string(torvane::testing::ReservePort());
  }
  torvane::testing::Peer server_{"netcheck"};
  std::string base_, closed_;
};

TEST_F(NetCheckTest, EachCheckTakesTheFirstEndpointThatWorks) {
  std::string open = "127.0.0.1:" + std::to_string(server_.Port());
  // Each list starts with an endpoint that must fail, so a success shows that the check went on to
  // the next one. The address list puts two kinds of failure, a bad status and a refused
  // connection, before the good URL.
  app_->SetNetworkProbes({{"name.invalid", "localhost"},
                          {closed_, open},
                          {base_ + "/missing", base_ + "/generate_204"},
                          {base_ + "/busy", "http://" + closed_ + "/", base_ + "/ip"}});
  EXPECT_EQ(Call("CheckDNS"), true);
  EXPECT_EQ(Call("CheckTCP"), true);
  EXPECT_EQ(Call("CheckHTTP"), true);
  EXPECT_EQ(Flag("GetCurrentIP", "[]"), "true:203.0.113.9");
  // A redirect to a 200 counts.
  app_->SetNetworkProbes({{}, {}, {base_ + "/redirect"}, {}});
  EXPECT_EQ(Call("CheckHTTP"), true);
}

TEST_F(NetCheckTest, NothingWorksGivesFalseQuickly) {
  // The .invalid domain is reserved and does not resolve.
  app_->SetNetworkProbes({{"name.invalid", "other.invalid"},
                          {closed_, closed_},
                          {base_ + "/missing", "http://" + closed_},
                          {base_ + "/busy", "http://" + closed_}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("CheckDNS"), false);
  EXPECT_EQ(Call("CheckTCP"), false);
  EXPECT_EQ(Call("CheckHTTP"), false);
  EXPECT_EQ(Flag("GetCurrentIP", "[]"), "false:GetCurrentIP failed");
  // The bound covers all four calls together, although the DNS check alone may use 10 seconds:
  // failures that are known at once must not wait for their limits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace torvane::app::bridge::netcheck_test
