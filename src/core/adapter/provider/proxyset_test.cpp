/*
 * Exercises proxy providers from header text to live list: the usage header's number forms, share
 * links turned into proxies, and whole providers built from YAML entries. The provider tests share
 * a fixture that points the process-wide home folder at a temporary one, so relative paths,
 * downloads and stored copies land there. A test builds a provider with Parse, drives it with
 * Initial, Update or a file edit, then reads the names, version and JSON it exposes. Answers come
 * from a fake server that has to stay in scope while downloads are expected. An Error tests true
 * when it is set, so EXPECT_TRUE on such a call expects failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <thread>

#include "core/adapter/convert/convert.h"
#include "core/adapter/parser.h"
#include "core/adapter/provider/parse.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/provider/subscription_info.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/component/resource/fake_server_test.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::adapter::provider::proxyset_test {
namespace {

using component::resource::Header;

TEST(SubscriptionInfo, HeaderForms) {
  struct Case {
    std::string text;
    SubscriptionInfo want;
  };
  // The wanted values stand in the order Upload, Download, Total, Expire, so {0, -3, 12, 0} for
  // "total=12.9;download=-3.7" means a download of -3 and a total of 12, both cut toward zero
  // rather than rounded.
  const Case cases[] = {
      {"upload=100; download=2048; total=8192; expire=1700000000", {100, 2048, 8192, 1700000000}},
      {" UPLOAD = 5 ", {5, 0, 0, 0}},
      {"total=1.5e3", {0, 0, 1500, 0}},
      {"total=12.9;download=-3.7", {0, -3, 12, 0}},
      {"upload=1;expire=;download=2", {1, 2, 0, 0}},       // an empty value costs its part only
      {"upload;other=9;upload=3;upload=4", {4, 0, 0, 0}},  // no "=", unknown key, last wins
      {"upload=abc;total=7;;", {0, 0, 7, 0}},
      {"total=1e300;upload=nan;download=+8", {0, 8, INT64_MAX, 0}},  // clamped, never undefined
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSubscriptionInfo(c.text), c.want) << c.text;
  EXPECT_EQ(ParseSubscriptionValue("x1").error().Text(), "failed to parse value 'x1'");
  EXPECT_EQ(ParseSubscriptionValue("").error().Text(), "failed to parse value ''");
  // The lowest 64-bit value has no positive counterpart, so a parser that read the digits first
  // and negated afterwards would overflow here.
  EXPECT_EQ(*ParseSubscriptionValue("-9223372036854775808"), INT64_MIN);
}

using component::resource::fakes::Canned;
using component::resource::fakes::FakeServer;

// A canned answer whose status line follows its status.
Canned Answer(int status, std::string body, Header header = {}) {
  // The reason phrase is "OK" for 200 alone; a 304 therefore reads "304 Error", which is fine as
  // long as callers judge the number and not the phrase.
  return {status, std::to_string(status) + (status == 200 ? " OK" : " Error"), std::move(body),
          std::move(header)};
}

// Builds provider content with one socks5 entry per name. The names go into the YAML unquoted, so
// pass plain words only; a comma or brace would change the mapping.
std::string Socks(std::initializer_list<std::string> names) {
  std::string out = "proxies:\n";
  for (const auto& n : names)
    out += "  - {name: " + n + ", type: socks5, server: 127.0.0.1, port: 1080}\n";
  return out;
}

// The home folder is a global setting, so the old value is kept and put back after each test;
// otherwise later tests would resolve relative paths inside a folder that belongs to a finished
// test.
class ProviderHome : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path());
  }
  void TearDown() override { constant::Path().SetHomeDir(saved_); }

  // Failures of the YAML and of the provider entry come back through the same Result, which lets
  // tests compare the message directly. The cast gives a null pointer for a provider of another
  // class, so entries passed here must be ones that yield a ProxySetProvider.
  Result<ProxySetProviderPtr> Parse(const std::string& name, const std::string& text) {
    auto node = yaml::Parse(text);
    if (!node.ok()) return node.error();
    auto p = ParseProxyProvider(name, *node, nullptr);
    if (!p.ok()) return p.error();
    return std::dynamic_pointer_cast<ProxySetProvider>(*p);
  }
  // Keeps the order of Proxies(), so comparisons against a list check order as well as membership.
  static std::vector<std::string> Names(const ProxySetProvider& p) {
    std::vector<std::string> out;
    for (const auto& x : p.Proxies()) out.push_back(x->Name());
    return out;
  }

  testing::TempDir home_{"proxy-providers"};
  std::string saved_;
};

// Maps of kinds that have adapters decode with the proxy parser as they are.
TEST(ShareLinks, MapsOfBuiltKindsBuildProxies) {
  auto maps = convert::ConvertsV2Ray(
      "ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh"
      "#ss\nsocks5://u:p@127.0.0.1:1080#socks\nhttp://127.0.0.1:3128#http\n"
      "https://127.0.0.1:443#https\n"
      // {"v":"2","ps":"vm","add":"127.0.0.1","port":1234,"id":"<uuid>","aid":0,"net":"ws",...}
      "vmess://eyJ2IjogIjIiLCAicHMiOiAidm0iLCAiYWRkIjogIjEyNy4wLjAuMSIsICJwb3J0IjogMTIzNCwgImlkIjog"
      "IjNkZGM5NDZhLWMyNzAtNDhhZC1iMGFlLTMzYjBmZGU1ZTRiOSIsICJhaWQiOiAwLCAibmV0IjogIndzIiwgInBhdGgi"
      "OiAiL3c/ZWQ9MjA0OCIsICJ0bHMiOiAidGxzIiwgInNjeSI6ICJhdXRvIn0=\n"
      "vless://3ddc946a-c270-48ad-b0ae-33b0fde5e4b9@127.0.0.1:2222?encryption=none&type=grpc&"
      "serviceName=g&security=tls&sni=v.example#vl\n"
      "trojan://pw@127.0.0.1:3333?allowInsecure=1&sni=t.example&type=ws&path=%2Fws#tj\n");
  // The count is checked before the loop because a link dropped during conversion would otherwise
  // go unnoticed: the loop sees only the maps that were produced.
  ASSERT_TRUE(maps.ok());
  ASSERT_EQ(maps->size(), 7u);
  for (const auto& m : *maps) {
    auto proxy = ParseProxy(m);
    ASSERT_TRUE(proxy.ok()) << m.Find("name")->Text() << ": " << proxy.error().Text();
    EXPECT_EQ((*proxy)->Name(), m.Find("name")->Text());
  }
}

// Paths are judged while the entry is parsed, before any file is opened, which is why none of
// these files has to exist. The refused entries cover a plain "..", an absolute path outside the
// home folder, and "sub/../../x.yaml", which starts inside but climbs out once its dots are
// resolved.
TEST_F(ProviderHome, PathRules) {
  struct Case {
    std::string entry;
    std::string want_path;  // relative to the home folder; "" for a refused entry
  };
  // An http entry without a path gets a generated file name below "proxies". The download test
  // expects the same name for the same URL under another provider name, so the name must not
  // depend on the provider's own name.
  const Case cases[] = {
      {"{type: http, url: 'http://sub.test/list'}", "proxies/2e9783d6cab72a3acc5cd482ce73036e"},
      {"{type: http, url: 'http://sub.test/list', path: mine.yaml}", "mine.yaml"},
      {"{type: file, path: sub/list.yaml}", "sub/list.yaml"},
      {"{type: file, path: ../outside.yaml}", ""},
      {"{type: http, url: 'http://sub.test/list', path: /etc/passwd}", ""},
      {"{type: file, path: 'sub/../../x.yaml'}", ""},
  };
  for (const auto& c : cases) {
    auto p = Parse("p", c.entry);
    if (c.want_path.empty()) {
      ASSERT_FALSE(p.ok()) << c.entry;
      EXPECT_TRUE(Is(p.error(), constant::ErrNotSafePathKind)) << p.error().Text();
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.entry << ": " << p.error().Text();
    EXPECT_EQ((*p)->Vehicle()->Path(), home_ / c.want_path) << c.entry;
  }
  // Vehicle types are matched by exact case: "HTTP" is refused although the provider's JSON shows
  // that very spelling as its vehicleType.
  EXPECT_EQ(Parse("p", "{type: HTTP, url: 'http://sub.test/'}").error().Text(),
            "unsupport vehicle type: HTTP");
  // An inline payload is built as part of parsing the entry, so a bad proxy in it fails the whole
  // entry, and the message carries the proxy's index.
  auto bad_payload =
      Parse("p", "{type: file, path: x.yaml, payload: [{name: a, type: nope, server: h}]}");
  ASSERT_FALSE(bad_payload.ok());
  EXPECT_NE(bad_payload.error().Text().find("proxy 0 error"), std::string::npos);
}

// Follows one provider through its life in a fixed order; each step relies on the version, list
// and update time left by the previous one, so steps cannot be moved or removed on their own.
TEST_F(ProviderHome, DownloadVersionsSubscriptionAndFailuresKeepTheList) {
  FakeServer server;
  auto p = Parse("sub", R"(
type: http
url: 'http://sub.test/list'
interval: 0
payload: [{name: seed, type: socks5, server: 127.0.0.1, port: 1}]
)");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ProxySetProvider& pd = **p;

  // Before any content: the payload's list, version 0 and the zero time.
  EXPECT_EQ(Names(pd), std::vector<std::string>{"seed"});
  Json before = pd.MarshalJSON();
  EXPECT_EQ(before["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(before["vehicleType"], "HTTP");
  EXPECT_FALSE(before.contains("subscriptionInfo"));

  // An unreachable server: Initial fails, the payload stays.
  EXPECT_TRUE(pd.Initial());
  EXPECT_EQ(Names(pd), std::vector<std::string>{"seed"});
  EXPECT_EQ(pd.Version(), 0u);

  server.Always(Answer(
      200, Socks({"a", "b"}),
      {{"Subscription-Userinfo", {"upload=100; download=2048; total=8192; expire=1700000000"}}}));
  // The first good download replaces the payload's list instead of adding to it: "seed" is gone,
  // and the version goes from 0 to 1.
  ASSERT_FALSE(pd.Update());
  EXPECT_EQ(Names(pd), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pd.Version(), 1u);
  Json j = pd.MarshalJSON();
  // The keys are gathered in iteration order and compared as a list, so this fixes the order of
  // the JSON output too; adding or moving a field in the provider's JSON means changing this list.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl",
                                            "expectedStatus", "updatedAt", "subscriptionInfo"}));
  EXPECT_EQ(j["subscriptionInfo"].dump(),
            R"({"Upload":100,"Download":2048,"Total":8192,"Expire":1700000000})");
  EXPECT_NE(j["updatedAt"], "0001-01-01T00:00:00Z");
  // A successful update also has to leave the content on disk, since that copy is what a restart
  // without a server depends on.
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "proxies/2e9783d6cab72a3acc5cd482ce73036e").c_str(), &st), 0);

  // The same bytes again: no new version; then, with ETags on, the same bytes with an ETag and
  // a 304 to the conditional request that follows: still no new version, the list kept.
  ASSERT_FALSE(pd.Update());
  EXPECT_EQ(pd.Version(), 1u);
  // The ETag switch is not part of the provider, so its earlier value is kept and put back after
  // these checks to leave other tests unaffected.
  const bool etags = component::resource::ETagSupport();
  component::resource::SetETagSupport(true);
  server.Always(Answer(200, Socks({"a", "b"}), {{"ETag", {"\"e1\""}}}));
  ASSERT_FALSE(pd.Update());
  // The 304 has an empty body. Reading it as content would fail the update or empty the list, so
  // the update must succeed without looking at the body.
  server.Always(Answer(304, "", {}));
  ASSERT_FALSE(pd.Update());
  {
    // The lock covers the request list, which the server side fills. The last request must carry
    // the ETag of the answer before it, quotes included, which shows the tag was remembered even
    // though that answer's bytes were already known.
    std::lock_guard lk(server.mu);
    auto inm = server.requests.back().find("If-None-Match");
    ASSERT_NE(inm, server.requests.back().end());
    EXPECT_EQ(inm->second, std::vector<std::string>{"\"e1\""});
  }
  EXPECT_EQ(pd.Version(), 1u);
  EXPECT_EQ(Names(pd), (std::vector<std::string>{"a", "b"}));
  component::resource::SetETagSupport(etags);

  // Every kind of bad refresh keeps the list, the version and the update time; a malformed
  // usage header keeps its good parts.
  const std::string stamp = pd.MarshalJSON()["updatedAt"];
  // Each answer fails at a different stage: two by status, then unreadable content, an empty proxy
  // list and an unknown proxy type. The 500 carries a perfectly valid list, so the status has to
  // be judged before the body.
  const Canned bad[] = {
      Answer(404, "gone"),
      Answer(500, Socks({"x"})),
      Answer(200, "%%% not yaml, not links", {{"Subscription-Userinfo", {"upload=7; total=oops"}}}),
      Answer(200, "proxies: []\n"),
      Answer(200, "proxies:\n  - {name: x, type: unknown-kind, server: h, port: 1}\n"),
  };
  for (const auto& a : bad) {
    server.Always(a);
    EXPECT_TRUE(pd.Update()) << a.body;
    EXPECT_EQ(Names(pd), (std::vector<std::string>{"a", "b"})) << a.body;
    EXPECT_EQ(pd.Version(), 1u);
    EXPECT_EQ(pd.MarshalJSON()["updatedAt"], stamp);
  }
  // The usage header is taken even from an answer whose content is refused: Upload becomes 7 from
  // the third bad answer. Total is 0 and not the earlier 8192, because a new header replaces the
  // whole record and its unreadable total leaves the default. The later answers have no such
  // header and leave the record alone.
  EXPECT_EQ(pd.GetSubscriptionInfo()->Upload, 7);
  EXPECT_EQ(pd.GetSubscriptionInfo()->Total, 0);

  // Changed content: exactly one version more.
  server.Always(Answer(200, Socks({"c"}), {}));
  ASSERT_FALSE(pd.Update());
  EXPECT_EQ(Names(pd), std::vector<std::string>{"c"});
  // The version is 2 after five failed refreshes and three unchanged ones, so it counts changes of
  // the list and not attempts.
  EXPECT_EQ(pd.Version(), 2u);
}

TEST_F(ProviderHome, RestartWithTheServerGoneUsesTheCopyAndTheStoredInfo) {
  {
    // The inner block ends the life of both the server and the first provider, so whatever the
    // second provider knows can only come from what was stored. The header name is in lower case
    // here and capitalised in the download test; both spellings have to work.
    FakeServer server;
    server.Always(Answer(200, Socks({"k1", "k2"}),
                         {{"subscription-userinfo", {"upload=1; download=2; total=3; expire=4"}}}));
    auto first = Parse("keep", "{type: http, url: 'http://sub.test/keep'}");
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE((*first)->Initial());
  }
  auto again = Parse("keep", "{type: http, url: 'http://sub.test/keep'}");
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE((*again)->Initial());  // no requester now: the local copy serves
  EXPECT_EQ(Names(**again), (std::vector<std::string>{"k1", "k2"}));
  ASSERT_TRUE((*again)->GetSubscriptionInfo());
  EXPECT_EQ(*(*again)->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 3, 4}));
}

TEST_F(ProviderHome, FileProviderReloadsOnEditAndNeverShowsSubscriptionInfo) {
  home_.Write("list.yaml", Socks({"f1"}));
  // The filter stays in force on every reload: after the edit, "f1" and "f2" pass and "other" does
  // not, which gives the count of 2 awaited below.
  auto p = Parse("local", "{type: file, path: list.yaml, filter: 'f'}");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_FALSE((*p)->Initial());
  EXPECT_EQ(Names(**p), std::vector<std::string>{"f1"});
  EXPECT_EQ((*p)->MarshalJSON()["vehicleType"], "File");

  // Reloads happen on the watcher's own time, so the test polls for the result instead of checking
  // straight after the write.
  home_.Write("list.yaml", Socks({"f1", "f2", "other"}));
  ASSERT_TRUE(testing::Eventually([&] { return (*p)->Count() == 2; }));
  // A broken write followed at once by a rename over the file, as many editors save. The watch
  // must survive both the parse failure and the replacement of the file itself; whether the broken
  // text was ever read does not matter, as only the final list is checked.
  home_.Write("list.yaml", "garbage: [");
  home_.Write("next.yaml", Socks({"f3"}));
  ASSERT_EQ(::rename((home_ / "next.yaml").c_str(), (home_ / "list.yaml").c_str()), 0);
  ASSERT_TRUE(testing::Eventually([&] { return Names(**p) == std::vector<std::string>{"f3"}; }));
  EXPECT_FALSE((*p)->MarshalJSON().contains("subscriptionInfo"));
}

TEST_F(ProviderHome, MissingFolderAndMissingFileFailCleanly) {
  // A missing folder is no reason to refuse the entry; the failure comes from Initial, and the
  // provider stays usable with an empty list and the zero time.
  auto p = Parse("nofile", "{type: file, path: no/such/folder/list.yaml}");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*p)->Initial());
  EXPECT_EQ((*p)->Count(), 0);
  EXPECT_EQ((*p)->MarshalJSON()["updatedAt"], "0001-01-01T00:00:00Z");
}

// Neither the file watch nor the pull loop keeps a provider alive: once dropped it is gone.
TEST_F(ProviderHome, DroppedProvidersDoNotOutliveTheirLastHandle) {
  FakeServer server;
  server.Always(Answer(200, Socks({"d"}), {}));
  home_.Write("watched.yaml", Socks({"w"}));
  for (const char* entry : {"{type: file, path: watched.yaml}",
                            "{type: http, url: 'http://sub.test/drop', interval: 1}"}) {
    // The weak handle is checked right after the block that held the last strong one, without
    // waiting, so even a short-lived strong reference kept by the watch or the one-second pull
    // loop would fail the test.
    std::weak_ptr<ProxySetProvider> weak;
    {
      auto p = Parse("drop", entry);
      ASSERT_TRUE(p.ok()) << entry;
      ASSERT_FALSE((*p)->Initial()) << entry;
      weak = *p;
    }
    EXPECT_TRUE(weak.expired()) << entry;
  }
  // An edit after the drop reaches nobody (the sanitizers watch for a late callback).
  home_.Write("watched.yaml", Socks({"w", "x"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST_F(ProviderHome, InitialClosesOnlyThisProvidersConnectionsAndLoadNone) {
  std::mutex mu;
  std::vector<std::string> closed;
  // The closer may be called from a provider's thread, hence the lock around the list.
  SetConnectionCloser([&](const std::string& name) {
    std::lock_guard lk(mu);
    closed.push_back(name);
  });
  home_.Write("one.yaml", Socks({"o"}));
  auto listing = Parse("one", "{type: file, path: one.yaml}");
  ASSERT_TRUE(listing.ok());
  // Load fills the list just as Initial does but must not close connections, so it can be used to
  // list a provider while another one of the same name is running.
  ASSERT_FALSE((*listing)->Load());
  EXPECT_EQ((*listing)->Count(), 1);
  EXPECT_TRUE(closed.empty());
  auto p = Parse("one", "{type: file, path: one.yaml}");
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE((*p)->Initial());
  auto failing = Parse("two", "{type: file, path: missing.yaml}");
  ASSERT_TRUE(failing.ok());
  EXPECT_TRUE((*failing)->Initial());
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  // One entry is expected: the successful Initial of "one" reports its name, the failed one of
  // "two" reports nothing.
  SetConnectionCloser(nullptr);
  EXPECT_EQ(closed, std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace torvane::adapter::provider::proxyset_test
