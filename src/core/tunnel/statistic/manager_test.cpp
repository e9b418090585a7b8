#include "core/tunnel/statistic/manager.h"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/direct.h"
#include "core/common/net/deadline/pipe.h"
#include "core/rules/parser.h"
#include "core/tunnel/statistic/tracker.h"
#include "testing/bytes.h"

namespace torvane::tunnel::statistic::manager_test {
namespace {

// An outbound connection over one end of an in-memory pipe; the other end plays the server.
struct Outbound {
  Outbound() {
    auto [a, b] = net::deadline::Pipe();
    conn = adapter::outbound::NewConn(a, *direct);
    server = b;
  }
  std::shared_ptr<adapter::outbound::Direct> direct = adapter::outbound::NewDirect();
  constant::ConnPtr conn;
  net::ConnPtr server;
};

using testing::Bytes;

TEST(Manager, CountsIntoTrackerAndTotalsAndTicksRates) {
  Manager m;
  Outbound out;
  auto meta = std::make_shared<constant::Metadata>();
  auto t = NewTCPTracker(out.conn, m, meta, nullptr, 517, 0, true);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 517);
  EXPECT_EQ(m.Total().first, 517);
  EXPECT_EQ(t->Info()->Rule, "");
  EXPECT_EQ(t->Info()->Chain, constant::Chain{"DIRECT"});

  std::thread server([&] {
    uint8_t buf[16];
    auto r = out.server->Read(buf);
    out.server->Write(std::span<const uint8_t>(buf, r.n));
  });
  ASSERT_FALSE(t->Write(Bytes("abc")).err);
  uint8_t buf[16];
  EXPECT_EQ(t->Read(buf).n, 3u);
  server.join();
  EXPECT_EQ(t->Info()->UploadTotal.load(), 520);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 3);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>(520, 3)));

  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>(520, 3)));
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>(0, 0)));  // a second without traffic

  m.ResetStatistic();
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>(0, 0)));
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>(0, 0)));
  EXPECT_GT(m.Memory(), 0u);
  t->Close();
}

TEST(Manager, UncountedTrackerIsStillListedAndCloseTwiceLeavesOnce) {
  Manager m;
  Outbound out;
  auto rule = *rules::ParseRuleLine("DOMAIN-SUFFIX,Example.com,DIRECT");
  auto meta = std::make_shared<constant::Metadata>();
  meta->Host = "a.example.com";
  auto t = NewTCPTracker(out.conn, m, meta, rule, 10, 20, false);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>(0, 0)));
  std::thread server([&] {
    uint8_t buf[16];
    out.server->Read(buf);
  });
  ASSERT_FALSE(t->Write(Bytes("xy")).err);
  server.join();
  EXPECT_EQ(t->Info()->UploadTotal.load(), 12);
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>(0, 0)));

  Snapshot s = m.GetSnapshot();
  ASSERT_EQ(s.Connections.size(), 1u);
  Json j = s.ToJson();
  const Json& c = j["connections"][0];
  EXPECT_EQ(c["id"], t->ID());
  EXPECT_EQ(c["rule"], "DomainSuffix");
  EXPECT_EQ(c["rulePayload"], "example.com");
  EXPECT_EQ(c["metadata"]["host"], "a.example.com");
  EXPECT_EQ(c["metadata"]["remoteDestination"], meta->RemoteDst);
  EXPECT_EQ(c["upload"], 12);
  EXPECT_EQ(c["download"], 20);
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start",
                                            "chains", "providerChains", "rule", "rulePayload"}));
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));

  // Only the listed text of an id finds its connection, not another spelling of the UUID.
  const std::string id = t->ID();
  EXPECT_EQ(m.Get(id), t);
  std::string upper = id, bare;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (char ch : id)
    if (ch != '-') bare += ch;
  for (const std::string& other :
       {upper, bare, "{" + id + "}", std::string("urn:uuid:") + id, id.substr(1), std::string()})
    if (other != id) EXPECT_FALSE(m.Get(other)) << other;  // an id of digits has no upper case

  EXPECT_FALSE(t->Close());
  EXPECT_FALSE(m.Get(t->ID()));
  t->Close();  // reports whatever the connection reports; nothing else changes
  EXPECT_TRUE(m.GetSnapshot().ToJson()["connections"].is_null());
}

TEST(Manager, CloseAllEndsEveryConnection) {
  Manager m;
  Outbound a, b;
  auto ta = NewTCPTracker(a.conn, m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  auto tb = NewTCPTracker(b.conn, m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  EXPECT_EQ(m.GetSnapshot().Connections.size(), 2u);
  m.CloseAll();
  EXPECT_TRUE(m.GetSnapshot().Connections.empty());
  uint8_t buf[4];
  EXPECT_TRUE(a.server->Read(buf).err);
}

// The manager holds a registered tracker (and through it the connection and whatever that
// connection keeps, such as its adapter) until the tracker leaves, and nothing of it after: a
// closed connection is freed as its last other holder lets go, not whenever the map gets round to
// reclaiming the deleted entry.
TEST(Manager, HoldsATrackerUntilItLeavesAndNothingAfter) {
  Manager m;
  for (const bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed" : "open");
    std::weak_ptr<constant::Conn> conn;
    std::string id;
    {
      Outbound out;
      conn = out.conn;
      auto t =
          NewTCPTracker(out.conn, m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
      id = t->Info()->UUID.String();
      if (closeFirst) t->Close();
      out.conn.reset();
    }
    if (!closeFirst) {
      // Registered, it lives on with the manager alone, and can still be found and closed.
      EXPECT_FALSE(conn.expired());
      auto t = m.Get(id);
      ASSERT_NE(t, nullptr);
      t->CloseTracker();
    }
    EXPECT_EQ(m.Get(id), nullptr);
    EXPECT_TRUE(m.GetSnapshot().Connections.empty());
    EXPECT_TRUE(conn.expired()) << "held " << conn.use_count() << " times after it left";
  }
}

}  // namespace
}  // namespace torvane::tunnel::statistic::manager_test
