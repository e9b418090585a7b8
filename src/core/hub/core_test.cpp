#include "core/hub/core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/common/net/socket.h"
#include "core/constant/path.h"
#include "core/hub/executor/executor.h"
#include "core/listener/inner/inner.h"
#include "core/listener/listener.h"
#include "core/rules/provider/rule_set.h"
#include "testing/wait.h"

namespace torvane::hub {
namespace {

// What the accessors show of the running core's pieces.
struct Seen {
  tunnel::TunnelPtr tunnel;
  tunnel::statistic::Manager* manager;
  std::shared_ptr<component::cachefile::CacheFileHolder> cache;
  std::shared_ptr<constant::provider::Tunnel> ruleSetTunnel;
  listener::authstore::AuthStorePtr users;
  constant::TunnelPtr inner;
  std::string bind;
  std::string geoLoader;
  bool storeSelected;

  static Seen Now() {
    return {tunnel::Default(),
            &tunnel::statistic::DefaultManager(),
            component::cachefile::CacheSlot().Get(),
            rules::provider::GetTunnel(),
            listener::authstore::Default(),
            listener::inner::Tunnel(),
            listener::BindAddress(),
            executor::held::Geo().loader,
            component::profile::StoreSelected().load()};
  }
  void ExpectSame(const Seen& o) const {
    EXPECT_EQ(tunnel, o.tunnel);
    EXPECT_EQ(manager, o.manager);
    EXPECT_EQ(cache, o.cache);
    EXPECT_EQ(ruleSetTunnel, o.ruleSetTunnel);
    EXPECT_EQ(users, o.users);
    EXPECT_EQ(inner, o.inner);
    EXPECT_EQ(bind, o.bind);
    EXPECT_EQ(geoLoader, o.geoLoader);
    EXPECT_EQ(storeSelected, o.storeSelected);
  }
};

// Changes every setting Seen reads, in the running core.
void ChangeSettings(const std::string& bind) {
  listener::SetBindAddress(bind);
  listener::inner::New(tunnel::Default());
  executor::held::SetGeodata("mph", "mph", {});
  component::profile::StoreSelected().store(false);
}

TEST(Core, TheAccessorsActOnTheRunningCoreAndComeBackWhenItEnds) {
  const Seen before = Seen::Now();
  EXPECT_EQ(Core::Current(), nullptr);
  {
    Core outer;
    EXPECT_EQ(Core::Current(), &outer);
    EXPECT_EQ(tunnel::Default(), outer.Tunnel());
    EXPECT_EQ(&tunnel::statistic::DefaultManager(), &outer.Manager());
    EXPECT_EQ(&outer.Tunnel()->Manager(), &outer.Manager());
    EXPECT_EQ(rules::provider::GetTunnel(),
              std::shared_ptr<constant::provider::Tunnel>(outer.Tunnel()));
    EXPECT_NE(component::cachefile::CacheSlot().Get(), before.cache);
    EXPECT_EQ(listener::authstore::Default(), outer.Users());
    EXPECT_NE(outer.Users(), before.users);
    // A new core starts from the defaults, not from what the process had set.
    EXPECT_EQ(listener::BindAddress(), "*");
    EXPECT_EQ(executor::held::Geo().loader, "memconservative");
    EXPECT_TRUE(component::profile::StoreSelected().load());

    ChangeSettings("192.0.2.1");
    const Seen outerSeen = Seen::Now();
    {
      Core inner;
      EXPECT_EQ(Core::Current(), &inner);
      EXPECT_NE(tunnel::Default(), outer.Tunnel());
      EXPECT_EQ(listener::BindAddress(), "*");
      EXPECT_EQ(listener::inner::Tunnel(), nullptr);
      ChangeSettings("192.0.2.2");
    }
    EXPECT_EQ(Core::Current(), &outer);
    Seen::Now().ExpectSame(outerSeen);
  }
  EXPECT_EQ(Core::Current(), nullptr);
  Seen::Now().ExpectSame(before);
}

// Cores of one process on the same home folder share the open cache file (a file is opened once
// per process), and a core that ends closes the control API it ran.
TEST(Core, SharesTheCacheFileAndClosesItsControlApi) {
  const std::string home = ::testing::TempDir() + "/core-home-" + std::to_string(::getpid());
  std::filesystem::create_directories(home);
  constant::Path().SetHomeDir(home);
  component::cachefile::CacheFile& outside = component::cachefile::Cache();
  ASSERT_TRUE(outside.HasDB());

  net::Addr api;
  {
    Core core;
    EXPECT_EQ(&core.Cache(), &outside);
    EXPECT_EQ(&component::cachefile::Cache(), &outside);
    route::Config c;
    c.Addr = "127.0.0.1:0";
    route::ReCreateServer(c);
    api = route::PlainServerAddress(seconds(5));
    ASSERT_TRUE(api.IsValid());
    EXPECT_TRUE(net::Dial(Background(), "tcp", api.String()).ok());
    executor::Shutdown();
  }
  // Not the process's own control API, which runs nothing.
  EXPECT_FALSE(route::PlainServerAddress().IsValid());
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return !net::Dial(Background(), "tcp", api.String()).ok(); }));
  EXPECT_TRUE(outside.HasDB());
}

}  // namespace
}  // namespace torvane::hub
