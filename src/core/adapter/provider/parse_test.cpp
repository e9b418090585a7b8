/*
 * Tests the content parser and ParseProxyProvider on literal YAML. ParseContent builds a parser
 * from options and feeds it text, and Names reduces the result to names in order, so the tables
 * can state what is expected briefly. Warnings listens to the log for the cases where entries are
 * skipped with a notice. Errors are compared by their text, mostly by prefix, so rewording a
 * message in the parser, the decoder or the vehicle code shows up here.
 */
#include "core/adapter/provider/parse.h"

#include <gtest/gtest.h>

#include "core/adapter/parser.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/provider/proxies_parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/log/log.h"

namespace torvane::adapter::provider::parse_test {
namespace {

// A syntax error in a test's own text is recorded as a failure but does not end the test; the
// caller goes on with an empty node.
yaml::Node Yaml(std::string_view text) {
  auto n = yaml::Parse(text);
  EXPECT_TRUE(n.ok()) << text;
  return n.ok() ? *n : yaml::Node();
}

// Errors from building the parser and from parsing the content come back the same way, so a table
// case need not say which step fails.
Result<std::vector<constant::ProxyPtr>> ParseContent(ProxiesParserOption option,
                                                     std::string_view content) {
  auto parser = NewProxiesParser(std::move(option));
  if (!parser.ok()) return parser.error();
  return (*parser)(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies) out.push_back(p->Name());
  return out;
}

// "HK 1" appears twice with different types to show which entry is kept, and "HK US" matches two
// patterns. The entry without a name and the key "other" must be passed over without an error.
constexpr std::string_view kContent = R"(proxies:
- {name: HK 1, type: direct}
- {name: US 1, type: socks5, server: 127.0.0.1, port: 1080}
- {name: HK US, type: direct}
- {name: HK 1, type: reject}
- {name: JP 1, type: direct}
- {type: direct}
other: ignored
)";

// With "HK`US" the first pass takes HK 1 and HK US, and the second adds US 1, as HK US is already
// in. Without a filter the content order stands.
TEST(ProxiesParser, SelectsByPatternThenContentOrder) {
  struct Case {
    const char* what;
    ProxiesParserOption option;
    // Compared as a vector, so the order counts as well as the names.
    std::vector<std::string> want;
  } cases[] = {
      {"no filter: every named entry once, the first of a name",
       {},
       {"HK 1", "US 1", "HK US", "JP 1"}},
      {"two patterns: by pattern, then content order; a name once",
       {.Filter = "HK`US"},
       {"HK 1", "HK US", "US 1"}},
      {"exclude-filter", {.ExcludeFilter = "HK"}, {"US 1", "JP 1"}},
      {"exclude-type ignores case", {.ExcludeType = "DIRECT|SOCKS5"}, {"HK 1"}},
  };
  for (auto& c : cases) {
    auto got = ParseContent(c.option, kContent);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(Names(*got), c.want) << c.what;
  }
  // Exclusion by type has to come before the check for repeated names: the direct "HK 1" is
  // dropped without claiming the name, which leaves it free for the reject entry.
  auto reject = ParseContent({.ExcludeType = "direct|socks5"}, kContent);
  EXPECT_EQ((*reject)[0]->Type(), constant::AdapterType::Reject);  // the later entry of the name
}

TEST(ProxiesParser, FiltersRenamesAndStamps) {
  const std::string content =
      "proxies:\n- {name: HK 1, type: socks5, server: 127.0.0.1, port: 1}\n- {name: US 1, type: "
      "direct}\n"
      "- {name: HK US, type: direct}\n- {name: HK 1, type: direct}\n";
  // With the patterns the other way round, the US pass takes US 1 and HK US, and the HK pass is
  // left with HK 1.
  auto both = ParseContent({.Filter = "US`HK"}, content);
  ASSERT_TRUE(both.ok()) << both.error().Text();
  EXPECT_EQ(Names(*both), (std::vector<std::string>{"US 1", "HK US", "HK 1"}));

  ProxiesParserOption o{.ProviderName = "sub", .DialerProxy = "relay"};
  o.Override.AdditionalPrefix = "[p] ";
  o.Override.AdditionalSuffix = " *";
  OverrideProxyNameSchema rename;
  // On "HK 1" the groups are HK and 1, so the target gives "1-HK". "HK US" has no digit after the
  // space and keeps its name. The prefix must be added after the rename, since a name starting
  // with "[" would no longer match the anchored \w.
  rename.Pattern = *CompilePattern("^(\\w+) (\\d)");
  rename.Target = "$2-$1";
  o.Override.ProxyName.push_back(rename);
  o.Override.TFO = true;
  auto renamed = ParseContent(o, content);
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  // Four entries give three names, because the second "HK 1" is dropped as a repeat. "HK US" still
  // gets the prefix and suffix although the rename passed it by.
  EXPECT_EQ(Names(*renamed), (std::vector<std::string>{"[p] 1-HK *", "[p] 1-US *", "[p] HK US *"}));
  const auto info = (*renamed)[0]->ProxyInfo();
  EXPECT_EQ(info.ProviderName, "sub");
  EXPECT_EQ(info.DialerProxy, "relay");
  EXPECT_TRUE(info.TFO);
}

// The first three cases pair a bad option with empty content, so the option's error has to win
// over the content's. In the last case "proxy 1" is the second entry, as entries are counted from
// zero.
TEST(ProxiesParser, Errors) {
  struct Case {
    ProxiesParserOption option;
    std::string content;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {{.Filter = "("}, "", "invalid filter regex: invalid regex \"(\""},
      {{.ExcludeFilter = "("}, "", "invalid excludeFilter regex: "},
      {{.AgeSecretKey = "AGE-SECRET-KEY-1X"}, "", "invalid age-secret-key: "},
      {{}, "other: 1\n", "file must have a `proxies` field"},
      {{}, "proxies: []\n", "file doesn't have any proxy"},
      {{.Filter = "XX"},
       "proxies:\n- {name: a, type: direct}\n",
       "doesn't match any proxy, please check your filter"},
      {{},
       "c3M6Ly9leGFtcGxl\n",
       "yaml: cannot unmarshal !!str into the proxies schema, convert v2ray subscribe error: "
       "format invalid"},
      {{},
       "-----BEGIN AGE ENCRYPTED FILE-----\nabc\n",
       "decrypt config error: no identities specified"},
      {{},
       "proxies:\n- {name: a, type: direct}\n- {name: b, type: nosuch}\n",
       "proxy 1 error: unsupport proxy type: nosuch"},
  };
  for (auto& c : cases) {
    auto got = ParseContent(c.option, c.content);
    ASSERT_FALSE(got.ok()) << c.content;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
  }
}

// The provider warnings logged while it lives (other tests' tasks may log theirs).
class Warnings {
 public:
  // Subscribes on construction, so the object must exist before the parse whose warnings are
  // wanted.
  Warnings() : sub_(*log::Subscribe()) {}
  ~Warnings() { log::UnSubscribe(sub_); }
  // Logs a marker of its own and reads until it comes back, so that everything queued before it is
  // collected without sitting out a timeout.
  std::vector<std::string> Lines() {
    const std::string marker = "[test] end of warnings";
    log::Warnln("%s", marker);
    std::vector<std::string> out;
    // The ten seconds start anew for each event and matter only if the marker does not arrive.
    while (auto ev = sub_->RecvUntil(After(std::chrono::seconds(10)))) {
      if (ev->Payload == marker) break;
      if (ev->LogLevel == log::LogLevel::WARNING && ev->Payload.starts_with("[Provider] "))
        out.push_back(ev->Payload);
    }
    return out;
  }

 private:
  log::Subscription sub_;
};

TEST(ProxiesParser, KindsWithoutAdaptersAreSkippedAndNamed) {
  // Two words of the system's kinds that this build may lack; a later build that has an
  // adapter for one of them parses it like any other kind.
  for (const char* kind : {"tailscale", "sudoku"})
    if (!IsKindNotBuilt(kind)) GTEST_SKIP() << kind << " has an adapter now";
  EXPECT_FALSE(IsKindNotBuilt("socks5"));
  EXPECT_FALSE(IsKindNotBuilt("nosuch"));  // no kind at all: still an error below

  // The missing kinds sit between and after usable entries, to show that skipping one does not end
  // the parse: a and b must both survive.
  const std::string content =
      "proxies:\n- {name: a, type: direct}\n- {name: t1, type: tailscale, server: h, port: 1}\n"
      "- {name: b, type: socks5, server: 127.0.0.1, port: 1}\n- {name: g, type: sudoku}\n";
  {
    Warnings w;
    auto got = ParseContent({.ProviderName = "sub"}, content);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Names(*got), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(w.Lines(), (std::vector<std::string>{
                             "[Provider] sub skipped, kinds not available in this build: t1 "
                             "(tailscale), g (sudoku)"}));
  }
  {
    // Named once although two filter passes see them; exclude-type still drops them silently.
    Warnings w;
    // The first pattern finds g; the second finds g again and also a. Without a check for repeats
    // the warning would name g twice.
    auto got = ParseContent({.ProviderName = "sub", .Filter = "g`g|a", .ExcludeType = "Tailscale"},
                            content);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Names(*got), (std::vector<std::string>{"a"}));
    EXPECT_EQ(w.Lines(), (std::vector<std::string>{
                             "[Provider] sub skipped, kinds not available in this build: g "
                             "(sudoku)"}));
  }
  {
    // A long list is cut after twenty names.
    std::string many = "proxies:\n- {name: a, type: direct}\n";
    // Makes t0 to t24. The warning lists t0 to t19, which leaves the "5 more" expected below.
    for (int i = 0; i < 25; ++i)
      many += "- {name: t" + std::to_string(i) + ", type: tailscale, server: h, port: 1}\n";
    Warnings w;
    auto got = ParseContent({.ProviderName = "big"}, many);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), 1u);
    const auto lines = w.Lines();
    // All the skipped entries share one warning rather than logging one line each.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("t18 (tailscale), t19 (tailscale) and 5 more")) << lines[0];
  }
  // Nothing else left: an error that says why, so the provider keeps its last list.
  auto none = ParseContent({}, "proxies:\n- {name: t1, type: tailscale, server: h, port: 1}\n");
  // Skipping is no success in itself: with no usable entry left, the result has to be an error and
  // not an empty list.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "file doesn't have any proxy (skipped, kinds not available in this build: t1 "
            "(tailscale))");
  // A word that names no kind still fails the content whole.
  auto unknown = ParseContent({}, content + "- {name: z, type: nosuch}\n");
  ASSERT_FALSE(unknown.ok());
  // Skipped entries keep their place in the count: a is 0, t1 is 1, b is 2, g is 3 and z is 4.
  EXPECT_EQ(unknown.error().Text(), "proxy 4 error: unsupport proxy type: nosuch");
}

// The entry's own "url" must have no effect on an inline provider; only the one inside
// "health-check" is for testing.
TEST(ParseProxyProvider, InlineProvider) {
  auto pd = ParseProxyProvider(
      "inl",
      Yaml("{type: inline, url: 'http://ignored.example/', payload: [{name: a, type: direct}, "
           "{name: b, type: direct}], health-check: {enable: true, url: 'http://t.example/'}}"),
      nullptr);
  ASSERT_TRUE(pd.ok()) << pd.error().Text();
  EXPECT_EQ((*pd)->VehicleType(), constant::provider::VehicleType::Inline);
  EXPECT_EQ(Names((*pd)->Proxies()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*pd)->Proxies()[0]->ProxyInfo().ProviderName, "inl");
  auto own = std::dynamic_pointer_cast<InlineProvider>(*pd);
  // The block enables the check without an interval, so the default of 300 seconds applies.
  EXPECT_EQ(own->GetHealthCheck()->Interval(), seconds(300));
  // The list reaches the health check while the provider is being built, before Initial is called.
  EXPECT_EQ(own->GetHealthCheck()->Proxies().size(), 2u);
  EXPECT_TRUE(own->GetHealthCheck()->Lazy());
  Json j = own->MarshalJSON();
  EXPECT_EQ(j["vehicleType"], "Inline");
  // An inline provider is stamped when it is constructed, so it shows a real time without a call
  // to Update.
  EXPECT_NE(j["updatedAt"], std::string(kZeroTimeText));

  auto plain =
      ParseProxyProvider("p", Yaml("{type: inline, payload: [{name: a, type: direct}]}"), nullptr);
  ASSERT_TRUE(plain.ok());
  auto hc = std::dynamic_pointer_cast<InlineProvider>(*plain)->GetHealthCheck();
  EXPECT_FALSE(hc->Auto());  // no health-check block: no URL, no interval, lazy
  EXPECT_TRUE(hc->Lazy());
  // Disabling the check removes the interval but keeps the URL.
  auto off = ParseProxyProvider("q",
                                Yaml("{type: inline, payload: [{name: a, type: direct}], "
                                     "health-check: {enable: false, url: 'http://t/'}}"),
                                nullptr);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*off)->HealthCheckURL(), "http://t/");  // still tested on request
  EXPECT_FALSE(std::dynamic_pointer_cast<InlineProvider>(*off)->GetHealthCheck()->Auto());
}

// Covers errors from each stage: decoding, the status range, the overrides, the vehicle and the
// content. "HTTP" in capitals shows that the type is matched by case, and an inline entry without
// a payload fails for lack of proxies.
TEST(ParseProxyProvider, Errors) {
  struct Case {
    const char* mapping;
    const char* error;  // a prefix
  } cases[] = {
      {"{type: HTTP}", "unsupport vehicle type: HTTP"},
      {"{type: file, path: /x.yaml}", "path is not subpath of home directory or SAFE_PATHS"},
      {"{path: x.yaml}", "'' has unset fields: type"},
      {"{type: inline, health-check: {url: 'http://t/'}}",
       "'health-check' has unset fields: enable"},
      {"{type: inline, health-check: {enable: true, expected-status: 'x'}}", "invalid range: x"},
      {"{type: inline, override: {proxy-name: [{pattern: '('}]}}", ""},
      {"{type: inline}", "file doesn't have any proxy"},
  };
  for (const auto& c : cases) {
    auto pd = ParseProxyProvider("p", Yaml(c.mapping), nullptr);
    ASSERT_FALSE(pd.ok()) << c.mapping;
    EXPECT_EQ(pd.error().Text().rfind(c.error, 0), 0u)
        << c.mapping << " gave: " << pd.error().Text();
  }
  // Matching text would not prove that the sentinel is wrapped, so its identity is checked
  // separately.
  EXPECT_TRUE(
      Is(ParseProxyProvider("p", Yaml("{type: HTTP}"), nullptr).error(), ErrUnsupportVehicleType));
}

}  // namespace
}  // namespace torvane::adapter::provider::parse_test
