/*
 * Drives the proxy and group routes over real HTTP: each fixture test fills the process-wide
 * tunnel's tables, sends curl requests to a loopback server and checks status codes, exact bodies
 * and the state left in the groups. Most tests use the fake groups from the shared fixture, whose
 * methods reveal what a route did to them; the last test installs a parsed configuration with real
 * groups instead. Local servers that answer, stay silent or are absent give the delay tests their
 * success, timeout and failure cases. The tunnel, the cache file and the home folder are shared by
 * the whole process, so tests install their own tables and put back the settings they change.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/profile/profile.h"
#include "core/constant/path.h"
#include "core/hub/route/proxies_fixture_test.h"
#include "core/hub/route/proxies_shared.h"
#include "core/parse/config.h"
#include "testing/ports.h"

namespace torvane::hub::route::proxies_test {
namespace {

using constant::AdapterType;
using testing::FakeGroup;
using testing::FakeProvider;
using testing::Plain;

// Publishes five entries: DIRECT, "plain node", the groups "sel" and "auto" over those two, and
// "a/b c". The tests keep pointers to the same objects that the server reads, so a change made
// through a route can be checked directly, and a state set directly shows up in a reply.
class ProxyRoutes : public testing::RoutesFixture {
 protected:
  // The cache file opens under the home folder on its first use: keep it in a folder of the
  // test's own.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from sharing one cache file.
    const std::string home =
        ::testing::TempDir() + "/proxy-routes-home-" + std::to_string(::getpid());
    std::filesystem::create_directories(home);
    constant::Path().SetHomeDir(home);
  }
  void SetUp() override {
    // The base class has to go first: it starts the server and sets the address that Curl uses.
    // Its TearDown also empties the tables filled below.
    RoutesFixture::SetUp();
    direct_ = adapter::NewProxy(adapter::outbound::NewDirect());
    plain_ = Plain("plain node");
    // Both groups start on DIRECT, because FakeGroup selects its first member. They differ in
    // type, and the routes treat the two types differently when a fixed choice is released.
    selector_ = std::make_shared<FakeGroup>("sel", AdapterType::Selector,
                                            std::vector<constant::ProxyPtr>{direct_, plain_});
    urltest_ = std::make_shared<FakeGroup>("auto", AdapterType::URLTest,
                                           std::vector<constant::ProxyPtr>{direct_, plain_});
    tunnel::ProxyMap table;
    // The groups enter the table wrapped by NewProxy, while the fixture keeps the bare FakeGroup
    // pointers to reach Now, Fixed, ForceSet and the tested signal.
    for (const constant::ProxyPtr& p : std::vector<constant::ProxyPtr>{
             direct_, plain_, adapter::NewProxy(selector_), adapter::NewProxy(urltest_)}) {
      table[p->Name()] = p;
    }
    // A slash and a space in one name show that the path is split before the name is decoded: sent
    // as a%2Fb%20c it has to stay a single path segment.
    table["a/b c"] = Plain("a/b c");
    tunnel::Default()->UpdateProxies(std::move(table), {});
  }

  constant::ProxyPtr direct_, plain_;
  std::shared_ptr<FakeGroup> selector_, urltest_;
};

// Needs no server, so it is a plain TEST. The cases sit on both edges of each width: with 16 bits
// 32767 and -32768 are accepted, while 32768 and -32769 give none. Spaces, units, hexadecimal and
// digit separators are refused rather than read up to the first bad character.
TEST(ProxyRouteHelpers, DecimalQueryNumbers) {
  struct Case {
    const char* text;
    int bits;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 16, 0},
      {"32767", 16, 32767},
      {"-32768", 16, -32768},
      {"+5", 16, 5},
      {"32768", 16, {}},
      {"-32769", 16, {}},
      {"40000", 16, {}},
      {"40000", 32, 40000},
      {"2147483647", 32, 2147483647},
      {"-2147483648", 32, -2147483648LL},
      {"2147483648", 32, {}},
      {"-9223372036854775808", 64, INT64_MIN},
      {"9223372036854775808", 64, {}},
      {"", 16, {}},
      {"-", 16, {}},
      {" 5", 16, {}},
      {"5ms", 16, {}},
      {"0x10", 16, {}},
      {"1_000", 32, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseDecimal(c.text, c.bits), c.want) << c.text << "/" << c.bits;
  EXPECT_EQ(kCtxKeyProxy.String(), "vostrel context key proxy");
  EXPECT_EQ(kCtxKeyProviderName.String(), "vostrel context key provider name");
}

TEST_F(ProxyRoutes, ListAndShowWithEscapedNames) {
  testing::Reply all = Curl("", "/proxies");
  ASSERT_EQ(all.status, 200);
  Json j = all.json()["proxies"];
  // Stops here on a wrong count. A body that is not JSON ends up here too, since Reply::json then
  // gives a null value of size 0.
  ASSERT_EQ(j.size(), 5u) << all.body;
  EXPECT_EQ(j["DIRECT"]["type"], "Direct");
  EXPECT_EQ(j["DIRECT"]["name"], "DIRECT");
  EXPECT_EQ(j["sel"]["all"], Json::array({"DIRECT", "plain node"}));
  EXPECT_EQ(j["plain node"]["alive"], true);

  testing::Reply one = Curl("", "/proxies/plain%20node");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["name"], "plain node");
  EXPECT_EQ(one.json()["type"], "Http");
  EXPECT_EQ(Curl("", "/proxies/a%2Fb%20c").json()["name"], "a/b c");
  // A bad escape is looked up as it stands.
  EXPECT_EQ(Curl("", "/proxies/%zz").status, 404);
}

// Covers two reasons for the same 404: a name that is in no table, and, under /group, a name that
// exists but belongs to a plain proxy.
TEST_F(ProxyRoutes, MissingNamesAndNonGroupsAreNotFound) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/proxies/nope"}, {"GET", "/proxies/nope/delay?timeout=100"},
      {"PUT", "/proxies/nope"}, {"DELETE", "/proxies/nope"},
      {"GET", "/group/nope"},   {"GET", "/group/nope/delay?timeout=100"},
      {"GET", "/group/DIRECT"}, {"GET", "/group/plain%20node/delay?timeout=100"},
  };
  for (const auto& c : cases) {
    // Every case sends the same valid body, so a PUT cannot fail because of its body before the
    // name is looked up. The -X option overrides the POST that --data-binary would otherwise
    // imply.
    testing::Reply r =
        Curl(std::string("-X ") + c.method + " --data-binary '{\"name\":\"DIRECT\"}'", c.path);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "{\"message\":\"Resource not found\"}\n") << c.method << " " << c.path;
  }
}

TEST_F(ProxyRoutes, DelayQueryErrors) {
  // The first two queries lack a timeout altogether. 40000 is a valid number but exceeds the
  // signed 16-bit limit of 32767, and 70000 exceeds the 65535 that an unsigned 16-bit status range
  // can hold.
  for (const char* q :
       {"", "?url=http://x/", "?timeout=", "?timeout=abc", "?timeout=40000", "?timeout=-40000",
        "?timeout=100&expected=abc", "?timeout=100&expected=70000", "?timeout=1.5"}) {
    testing::Reply r = Curl("", std::string("/proxies/DIRECT/delay") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n") << q;
  }
  // A timeout that has run out before the test can finish is a time-out, not a failed test.
  for (const char* t : {"0", "-5"}) {
    // Zero and negative timeouts parse as valid numbers, so they pass the query check and give 504
    // instead of the 400 above.
    testing::Reply r =
        Curl("", std::string("/proxies/DIRECT/delay?url=http://127.0.0.1:9/&timeout=") + t);
    EXPECT_EQ(r.status, 504) << t;
    EXPECT_EQ(r.body, "{\"message\":\"Timeout\"}\n") << t;
  }
}

TEST_F(ProxyRoutes, DelayThroughDirect) {
  adapter::testing::Server http(adapter::testing::ServeStatus("204 No Content"));
  const std::string url = "http://" + http.Address() + "/generate_204";
  testing::Reply ok = Curl("", "/proxies/DIRECT/delay?timeout=5000&url=" + url + "&expected=204");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = ok.json();
  // The assertion guards the conversion on the next line, which would throw if the field were
  // missing or not a number.
  ASSERT_TRUE(j["delay"].is_number_unsigned()) << ok.body;
  EXPECT_GE(j["delay"].get<int>(), 1);
  EXPECT_EQ(j.size(), 1u);
  // The measurement is in the proxy's history.
  EXPECT_EQ(Curl("", "/proxies/DIRECT").json()["extra"][url]["alive"], true);

  // A port where nothing listens: the test fails within its time.
  torvane::testing::ClosedPort closed;
  std::string dead = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/";
  // The time limit is generous, so the expected 503 comes from the failed dial and not from the
  // deadline, which would give 504.
  testing::Reply failed = Curl("", "/proxies/DIRECT/delay?timeout=5000&url=" + dead);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "{\"message\":\"An error occurred in the delay test\"}\n");

  // A server that never answers: the deadline ends the test.
  adapter::testing::Server silent([](net::ConnPtr c) {
    // Reading until an error keeps the handler, and with it the connection, alive until the other
    // side leaves. The tester therefore sees an open connection without a reply, not a closed one.
    uint8_t buf[512];
    while (!c->Read(buf).err) {
    }
  });
  testing::Reply slow =
      Curl("", "/proxies/DIRECT/delay?timeout=300&url=http://" + silent.Address() + "/");
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.body, "{\"message\":\"Timeout\"}\n");
}

TEST_F(ProxyRoutes, ChooseAndRelease) {
  // Only selectable groups take a choice; the body is read first.
  testing::Reply plain =
      Curl("-X PUT --data-binary '{\"name\":\"DIRECT\"}'", "/proxies/plain%20node");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "{\"message\":\"Must be a Selector\"}\n");
  // Four ways to be invalid: no body, text that is not JSON, JSON that is not an object, and a
  // name that is not a string.
  for (const char* bad : {"", "nonsense", "[1]", "{\"name\":5}"}) {
    testing::Reply r = Curl(std::string("-X PUT --data-binary '") + bad + "'", "/proxies/sel");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n") << bad;
  }
  testing::Reply refused = Curl("-X PUT --data-binary '{\"name\":\"nobody\"}'", "/proxies/sel");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"message\":\"Selector update error: proxy not exist\"}\n");
  // A refused choice must leave the selection where it was, on the first member.
  EXPECT_EQ(selector_->Now(), "DIRECT");

  testing::Reply chosen = Curl("-X PUT --data-binary '{\"name\":\"plain node\"}'", "/proxies/sel");
  EXPECT_EQ(chosen.status, 204);
  EXPECT_TRUE(chosen.body.empty());
  EXPECT_EQ(selector_->Now(), "plain node");
  EXPECT_EQ(Curl("", "/proxies/sel").json()["now"], "plain node");
  // The field name is accepted with a capital letter as well. The request also moves the selection
  // back, which proves that it took effect and was not merely answered with 204.
  EXPECT_EQ(Curl("-X PUT --data-binary '{\"Name\":\"DIRECT\"}'", "/proxies/sel").status, 204);
  EXPECT_EQ(selector_->Now(), "DIRECT");

  // Releasing a fixed choice: not for a selector, not for a plain proxy.
  urltest_->ForceSet("plain node");
  for (const char* path : {"/proxies/sel", "/proxies/plain%20node"}) {
    // Both paths are refused although "auto" holds a fixed choice at this moment; only the DELETE
    // on "auto" itself, after the loop, releases it.
    testing::Reply r = Curl("-X DELETE", path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n") << path;
  }
  EXPECT_EQ(Curl("-X DELETE", "/proxies/auto").status, 204);
  EXPECT_EQ(urltest_->Fixed(), "");
}

// Choices and releases are remembered in the cache file as the group's selection.
TEST_F(ProxyRoutes, ChoicesAreRememberedInTheCacheFile) {
  auto& cache = component::cachefile::Cache();  // opened under the home folder on first use
  (void)cache.Reopen();                         // in case an earlier test closed it
  ASSERT_TRUE(cache.HasDB());
  // The flag is process-wide, so its old value is kept and restored at the end. The checks in
  // between are EXPECTs, which carry on after a failure, so the restoring line is still reached.
  const bool was = component::profile::StoreSelected().exchange(true);
  // Answers a marker when there is no map or no entry for the group, so that a missing entry
  // cannot pass for a stored one.
  auto saved = [&](const std::string& group) {
    auto map = cache.SelectedMap();
    if (!map || !map->count(group)) return std::string("<none>");
    return map->at(group);
  };
  // Written straight to the cache so that the release below has a remembered choice to replace;
  // the same is done again before the group test.
  cache.SetSelected("auto", "plain node");
  EXPECT_EQ(Curl("-X PUT --data-binary '{\"name\":\"plain node\"}'", "/proxies/sel").status, 204);
  EXPECT_EQ(saved("sel"), "plain node");
  EXPECT_EQ(Curl("-X DELETE", "/proxies/auto").status, 204);
  EXPECT_EQ(saved("auto"), "");
  cache.SetSelected("auto", "plain node");
  EXPECT_EQ(Curl("", "/group/auto/delay").status, 400);  // released before the query is read
  EXPECT_EQ(saved("auto"), "");
  component::profile::StoreSelected().store(was);
}

TEST_F(ProxyRoutes, GroupsAndGroupDelay) {
  testing::Reply list = Curl("", "/group");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  Json groups = list.json()["proxies"];
  for (const auto& g : groups) names.push_back(g["name"]);
  // Sorted so that the check does not depend on the order in which the route lists the groups.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auto", "sel"}));
  EXPECT_EQ(Curl("", "/group/sel").json()["type"], "Selector");

  // The fixed choice of a URL-test group is released by a group test, even a refused one.
  urltest_->ForceSet("plain node");
  // A real selector would not normally be given a fixed choice this way; it is set here to show
  // that a group test leaves it alone.
  selector_->ForceSet("plain node");
  // 2147483648 is one more than a signed 32-bit timeout can hold. All four queries are refused,
  // yet the fixed choice is gone after the loop.
  for (const char* q : {"", "?timeout=abc", "?timeout=2147483648", "?timeout=100&expected=x"}) {
    EXPECT_EQ(Curl("", std::string("/group/auto/delay") + q).status, 400) << q;
  }
  EXPECT_EQ(urltest_->Fixed(), "");
  EXPECT_EQ(Curl("", "/group/sel/delay").status, 400);
  EXPECT_EQ(selector_->Fixed(), "plain node");  // a selector keeps it

  adapter::testing::Server http(adapter::testing::ServeStatus("204 No Content"));
  const std::string url = "http://" + http.Address() + "/";
  // The group timeout is 32-bit: 40000 is fine here.
  testing::Reply ok = Curl("", "/group/sel/delay?timeout=40000&url=" + url);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = ok.json();
  // FakeGroup::URLTest leaves out members whose test failed, so of the two members only DIRECT has
  // an entry.
  ASSERT_EQ(j.size(), 1u) << ok.body;  // the plain member cannot dial
  EXPECT_GE(j["DIRECT"].get<int>(), 1);

  // With no member reachable the result map is empty and FakeGroup returns its error, whose text
  // becomes the message. The group route answers this with 504, where the single-proxy route
  // answers a failed test with 503.
  testing::Reply none = Curl("", "/group/sel/delay?timeout=200&url=http://127.0.0.1:9/");
  EXPECT_EQ(none.status, 504);
  EXPECT_EQ(none.body, "{\"message\":\"get delay: all proxies timeout\"}\n");
}

TEST_F(ProxyRoutes, GroupTestEndsWhenTheClientLeaves) {
  adapter::testing::Server silent([](net::ConnPtr c) {
    uint8_t buf[512];
    while (!c->Read(buf).err) {
    }
  });
  // The client gives up after a fraction of the 20 s the test may take; the test ends with it.
  testing::Reply r =
      Curl("--max-time 0.5", "/group/sel/delay?timeout=20000&url=http://" + silent.Address() + "/");
  // The later --max-time overrides the 10 s that Curl sets. curl leaves before a reply arrives and
  // prints nothing, so ParseReply keeps the default status 0.
  EXPECT_EQ(r.status, 0);
  // The group fires this signal once its members have been tested. Seeing it within 5 s, against a
  // timeout of 20 s, shows that the departing client ended the test.
  EXPECT_TRUE(selector_->tested->WaitFor(seconds(5)));
}

// A proxy delay test outlives a departing client, but not its server: closing the server (every
// re-creation of the control API does) must not wait for the test's whole timeout.
TEST_F(ProxyRoutes, ClosingTheServerEndsAProxyDelayTest) {
  // Shared with the handler by value, so the signal stays alive as long as the handler does.
  auto dialed = std::make_shared<Signal>();
  adapter::testing::Server silent([dialed](net::ConnPtr c) {
    dialed->Fire();
    uint8_t buf[512];
    while (!c->Read(buf).err) {
    }
  });
  // Curl blocks until the reply or its own limit, so the request needs a thread of its own while
  // this one closes the server.
  std::thread client([&] {
    Curl("", "/proxies/DIRECT/delay?timeout=30000&url=http://" + silent.Address() + "/");
  });
  // Closing must wait until the delay test has really connected; otherwise the server could be
  // closed before there was a test to end.
  ASSERT_TRUE(dialed->WaitFor(seconds(5)));
  auto closed = std::make_shared<Signal>();
  // Close runs on its own thread so that its duration can be bounded: 5 s is far below the 30 s
  // the delay test was given.
  std::thread closer([&] {
    server_->Close();
    closed->Fire();
  });
  EXPECT_TRUE(closed->WaitFor(seconds(5)));
  // Both threads use fixture members, so they have to finish before TearDown destroys the server.
  closer.join();
  client.join();
}

// Listing the groups while configuration changes replace the proxy table.
TEST_F(ProxyRoutes, GroupListingDuringTableChanges) {
  // A copy taken before the changes begin. The changer installs the same entries over and over, so
  // the table is replaced constantly while its contents stay the same.
  const tunnel::ProxyMap table = tunnel::Default()->Proxies();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop) tunnel::Default()->UpdateProxies(table, {});
  });
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Curl("", "/group").status, 200);
  // The changer reads this flag and the table copy by reference, so it is stopped and joined
  // before they go out of scope.
  stop = true;
  changer.join();
}

TEST_F(ProxyRoutes, ProviderProxiesHideTableEntries) {
  // The provider holds one name that the table also has, with type Vmess instead of Http so that
  // the reply tells which one was found, and one group that the table lacks.
  auto group_in_provider = adapter::NewProxy(std::make_shared<FakeGroup>(
      "provided group", AdapterType::Fallback, std::vector<constant::ProxyPtr>{direct_}));
  auto provider = std::make_shared<FakeProvider>(
      "P",
      std::vector<constant::ProxyPtr>{Plain("plain node", AdapterType::Vmess), group_in_provider});
  auto table = tunnel::Default()->Proxies();
  // UpdateProxies replaces both tables, so the current proxies are passed back along with the new
  // provider.
  tunnel::Default()->UpdateProxies(table, {{"P", provider}});

  EXPECT_EQ(Curl("", "/proxies").json()["proxies"]["plain node"]["type"], "Vmess");
  EXPECT_EQ(Curl("", "/proxies/plain%20node").json()["type"], "Vmess");
  // A provider's group is found by name but is not listed among the groups.
  EXPECT_EQ(Curl("", "/group/provided%20group").json()["type"], "Fallback");
  Json groups = Curl("", "/group").json()["proxies"];
  // The two are "sel" and "auto" from the table.
  EXPECT_EQ(groups.size(), 2u);
  for (const auto& g : groups) EXPECT_NE(g["name"], "provided group");
}

// The groups of a parsed configuration, as the executor installs them.
class ConfiguredGroups : public testing::RoutesFixture {};

TEST_F(ConfiguredGroups, ChooseReleaseListAndTest) {
  auto cfg = config::Parse(
      "proxy-groups:\n"
      "  - name: pick\n    type: select\n    proxies: [DIRECT, REJECT]\n"
      "  - name: fast\n    type: url-test\n    proxies: [DIRECT, pick]\n    url: "
      "http://127.0.0.1:9/\n"
      "  - name: spread\n    type: load-balance\n    proxies: [DIRECT, REJECT]\n    url: "
      "http://127.0.0.1:9/\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // Copied by range because the tunnel takes its own map type.
  tunnel::ProxyProviderMap providers(cfg->Providers.begin(), cfg->Providers.end());
  tunnel::Default()->UpdateProxies(cfg->Proxies, providers);

  Json pick = Curl("", "/proxies/pick").json();
  EXPECT_EQ(pick["type"], "Selector");
  EXPECT_EQ(pick["now"], "DIRECT");
  EXPECT_EQ(pick["all"], Json::array({"DIRECT", "REJECT"}));

  EXPECT_EQ(Curl("-X PUT --data-binary '{\"name\":\"REJECT\"}'", "/proxies/pick").status, 204);
  EXPECT_EQ(Curl("", "/group/pick").json()["now"], "REJECT");
  // "fast" is a proxy in the table but not a member of "pick", so membership in the group decides,
  // not mere existence.
  testing::Reply refused = Curl("-X PUT --data-binary '{\"name\":\"fast\"}'", "/proxies/pick");
  EXPECT_EQ(refused.body, "{\"message\":\"Selector update error: proxy not exist\"}\n");
  EXPECT_EQ(Curl("-X DELETE", "/proxies/pick").status, 400);

  // A URL-test group takes a fixed choice and gives it up again.
  EXPECT_EQ(Curl("-X PUT --data-binary '{\"name\":\"pick\"}'", "/proxies/fast").status, 204);
  EXPECT_EQ(Curl("", "/proxies/fast").json()["fixed"], "pick");
  EXPECT_EQ(Curl("-X DELETE", "/proxies/fast").status, 204);
  EXPECT_EQ(Curl("", "/proxies/fast").json()["fixed"], "");

  // Load balancing offers no choice.
  EXPECT_EQ(Curl("-X PUT --data-binary '{\"name\":\"DIRECT\"}'", "/proxies/spread").body,
            "{\"message\":\"Must be a Selector\"}\n");

  std::vector<std::string> names;
  Json groups = Curl("", "/group").json()["proxies"];
  for (const auto& g : groups) names.push_back(g["name"]);
  std::sort(names.begin(), names.end());
  // GLOBAL is listed although the configuration text does not define it, while DIRECT and REJECT
  // are left out because they are not groups.
  EXPECT_EQ(names, (std::vector<std::string>{"GLOBAL", "fast", "pick", "spread"}));

  adapter::testing::Server http(adapter::testing::ServeStatus("204 No Content"));
  // "pick" still has REJECT selected from above. The test covers the members regardless of the
  // selection, so DIRECT gets a delay, and REJECT, which cannot pass the test, is left out.
  testing::Reply delays =
      Curl("", "/group/pick/delay?timeout=5000&url=http://" + http.Address() + "/");
  ASSERT_EQ(delays.status, 200) << delays.body;
  EXPECT_TRUE(delays.json().contains("DIRECT")) << delays.body;
  EXPECT_FALSE(delays.json().contains("REJECT")) << delays.body;
}

}  // namespace
}  // namespace torvane::hub::route::proxies_test
