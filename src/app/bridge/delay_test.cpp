// The delay batch: pseudo nodes skipped but counted, one event per measured node, a newer batch
// replacing a running one, a cancel that silences the running jobs.
#include <chrono>
#include <set>
#include <thread>

#include "app/bridge/fixture_test.h"
#include "testing/ports.h"
#include "testing/server.h"
#include "testing/wait.h"

namespace torvane::app::bridge::delay_test {
namespace {

using testutil::AppTest;

// One entry of a YAML proxies list. Dumping the name as JSON puts it in quotes, so spaces and
// punctuation in it can't break the entry; "n1" becomes {name: "n1", type: socks5, ...}.
std::string Node(const std::string& name, uint16_t port) {
  return "  - {name: " + Json(name).dump() +
         ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
}

// Accepts and never answers: a measurement through it lasts its whole time limit.
void Hold(net::ConnPtr c) {
  // Whatever arrives is thrown away until a read reports an error, which ends the handler.
  uint8_t buf[256];
  while (!c->Read(buf).err) {
  }
}

class DelayBatchTest : public AppTest {
 protected:
  // Batch events are dropped until the page is ready, so without this the tests would see none.
  DelayBatchTest() { app_->SetPageReady(); }
  // Gives the payloads in the order the window recorded them, each as [name, delay, error].
  std::vector<Json> BatchEvents() {
    std::vector<Json> out;
    for (const auto& e : window_->events())
      if (e["name"] == "torvane:proxy-delay-batch") out.push_back(e["data"]);
    return out;
  }
  // A set hides repeated events, so a test that cares about one event per node must check the
  // count too.
  std::set<std::string> EventNames() {
    std::set<std::string> names;
    for (const auto& d : BatchEvents()) names.insert(d[0].get<std::string>());
    return names;
  }
  // The last argument asks for a single attempt, which keeps the timeout a usable bound for one
  // node.
  Json Batch(const std::string& config, int timeout) {
    return Call("TorvaneMeasureDelayBatchWithConfig",
                Json::array({config, "http://127.0.0.1:9/", timeout, 1}).dump());
  }
};

TEST_F(DelayBatchTest, PseudoNodesCountButAreNotMeasured) {
  torvane::testing::ClosedPort dead;
  std::string config = "proxies:\n" + Node("剩余流量：10 GB", dead.Port()) +
                       Node("n1", dead.Port()) + Node("到期时间：2027-01-01", dead.Port()) +
                       Node("n2", dead.Port()) + Node("n3", dead.Port());
  Json r = Batch(config, 1000);
  // The total counts all five entries, the two pseudo nodes among them.
  EXPECT_EQ(r, Json({{"flag", true}, {"data", {{"total", 5}}}}));
  ASSERT_TRUE(torvane::testing::Eventually([&] { return BatchEvents().size() >= 3; }));
  // Leaves time for a surplus event to arrive before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto events = BatchEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(EventNames(), (std::set<std::string>{"n1", "n2", "n3"}));
  for (const auto& e : events) {
    // A failed measurement carries delay 0 and puts its reason in the third item.
    EXPECT_EQ(e[1], 0) << e.dump();
    EXPECT_FALSE(e[2].get<std::string>().empty()) << e.dump();
  }
}

TEST_F(DelayBatchTest, RefusalsLeaveTheRunningBatchAlone) {
  // The escapes stand in a raw string, so it is the JSON parser that turns them into a real
  // newline and tab; the text is blank but not empty.
  EXPECT_EQ(Flag("TorvaneMeasureDelayBatchWithConfig", R"([" \n\t", "http://x/", 100, 1])"),
            "false:config content is empty");
  EXPECT_EQ(Flag("TorvaneMeasureDelayBatchWithConfig", R"(["mode: rule\n", "http://x/", 100, 1])"),
            "false:no proxies found in config");
  Call("TorvaneCancelMeasureDelayBatch");  // nothing registered: nothing happens
}

TEST_F(DelayBatchTest, ANewerBatchReplacesTheRunningOneAndCancelSilencesIt) {
  // The two servers set the pace: nodes on the holding one stay busy until their limit, nodes on
  // the closed port fail at once.
  torvane::testing::Server hold(Hold);
  torvane::testing::ClosedPort dead;
  std::string slow = "proxies:\n" + Node("slow1", hold.Port()) + Node("slow2", hold.Port());
  std::string fast = "proxies:\n" + Node("fast1", dead.Port()) + Node("fast2", dead.Port());

  Batch(slow, 1500);
  // Both slow connections must be open first, so the new batch replaces jobs that are really
  // measuring.
  ASSERT_TRUE(torvane::testing::Eventually([&] { return hold.Accepted() >= 2; }));
  Batch(fast, 1500);
  ASSERT_TRUE(torvane::testing::Eventually([&] { return BatchEvents().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // past the slow limit
  // A slow job that wasn't silenced would have reported by now, since the pause of 2000 ms
  // outlasts its limit of 1500 ms.
  EXPECT_EQ(EventNames(), (std::set<std::string>{"fast1", "fast2"}));

  const size_t before = BatchEvents().size();
  Batch(slow, 1500);
  // The count runs on from the first slow batch: two connections then, two more now.
  ASSERT_TRUE(torvane::testing::Eventually([&] { return hold.Accepted() >= 4; }));
  Call("TorvaneCancelMeasureDelayBatch");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // The pause again outlasts the limit, so an unchanged count shows that the cancelled jobs stayed
  // silent.
  EXPECT_EQ(BatchEvents().size(), before);
}

// An unreachable node and a name absent from the text must both come back as a false flag.
TEST_F(DelayBatchTest, SingleNodeFromText) {
  torvane::testing::ClosedPort dead;
  std::string config = "proxies:\n" + Node("n1", dead.Port());
  Json r = Call("TorvaneMeasureDelayWithConfig",
                Json::array({config, "n1", "http://127.0.0.1:9/", 500, 1}).dump());
  EXPECT_FALSE(r["flag"].get<bool>());
  EXPECT_TRUE(r["data"].is_string()) << r.dump();
  r = Call("TorvaneMeasureDelayWithConfig",
           Json::array({config, "missing", "http://127.0.0.1:9/", 500, 1}).dump());
  EXPECT_FALSE(r["flag"].get<bool>()) << r.dump();
}

}  // namespace
}  // namespace torvane::app::bridge::delay_test
