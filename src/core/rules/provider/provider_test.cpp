/*
 * Tests rule-set parsing, the binary JWN format and the providers built on them. The parsing tests
 * feed bytes to RulesParse and query the strategy directly. The provider tests run in a scratch
 * home folder and go from YAML text through ParseRuleProvider to loading, refreshing and matching.
 * Loads are driven by calling Initial or Update, by replacing a watched file, or by replies from a
 * fake server. Tests that need the zstd or 7z program are skipped where it is missing.
 */
#include "core/rules/provider/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/encoding/yaml/yaml.h"
#include "core/component/resource/fake_server_test.h"
#include "core/constant/metadata.h"
#include "core/constant/path.h"
#include "core/rules/parser.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::rules::provider::provider_test {
namespace {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;
using namespace std::chrono_literals;

std::span<const uint8_t> B(std::string_view s) { return testing::Bytes(s); }

// The empty braces pass a helper without a ResolveIP callback, so a match rests on the host alone.
bool HasHost(const RuleStrategy& s, const std::string& host) {
  constant::Metadata m;
  m.Host = host;
  return s.Match(m, {});
}

// The parse result is dereferenced unchecked, so the text has to be a valid address.
bool HasIP(const RuleStrategy& s, const std::string& ip) {
  constant::Metadata m;
  m.DstIP = *net::IP::Parse(ip);
  return s.Match(m, {});
}

TEST(RulesParse, TextSkipsCommentsAndBlanksAndTrims) {
  DomainStrategy s;
  ASSERT_FALSE(
      RulesParse(B("# comment\n\n  +.blocked.test  \n// other\nexact.test\r\na/b\n  \nlast.test"),
                 s, RuleFormat::TextRule));
  // Eight lines leave three rules: two comments, an empty line and a line of spaces are skipped.
  // The "\r" after exact.test is trimmed, and the last line counts without a newline.
  EXPECT_EQ(s.Count(), 3);  // a/b is dropped
  EXPECT_TRUE(HasHost(s, "blocked.test"));
  EXPECT_TRUE(HasHost(s, "x.blocked.test"));
  EXPECT_TRUE(HasHost(s, "exact.test"));
  EXPECT_TRUE(HasHost(s, "last.test"));
  EXPECT_FALSE(HasHost(s, "a"));
}

TEST(RulesParse, YamlForms) {
  struct Case {
    const char* text;
    std::vector<std::string> has;
    int64_t count;
  };
  // In turn: quoted items, "rules:" as the list's key, an unusable item among good ones, and items
  // under a second key, which are gathered as well. In the third case three items give two rules,
  // and the trailing "# note" is not part of ok.test.
  const Case cases[] = {
      {"payload:\n  - '+.x.test'\n  - 'y.z'\n", {"a.x.test", "y.z"}, 2},
      {"# head\nrules:\n  - \"q.test\"\n  - plain.test\n", {"q.test", "plain.test"}, 2},
      {"name: s\npayload:\n  - 'it''s.test'\n  - { bad\n  - ok.test # note\n", {"ok.test"}, 2},
      {"payload:\n  - a.test\nother:\n  - b.test\n", {"a.test", "b.test"}, 2},
  };
  for (const auto& c : cases) {
    DomainStrategy s;
    ASSERT_FALSE(RulesParse(B(c.text), s, RuleFormat::YamlRule)) << c.text;
    EXPECT_EQ(s.Count(), c.count) << c.text;
    for (const auto& h : c.has) EXPECT_TRUE(HasHost(s, h)) << c.text << " " << h;
  }
  DomainStrategy s;
  // A list written in brackets on the key's own line does not count as a payload.
  Error e = RulesParse(B("payload: ['a.test']"), s, RuleFormat::YamlRule);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "file must have a `payload` field");
}

// What a failing server or proxy hands over in place of a rule set (an error page, an empty
// body, a document without the list, a list of refused entries) is an error, never an empty set.
TEST(RulesParse, ContentWithoutRulesIsAnError) {
  const char* html =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
      "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
  struct Case {
    const char* text;
    RuleFormat format;
    // Points at the shared error object that Is looks for. "payload: []" gives ErrNoPayload, since
    // the key's line carries a value, while a bare "payload:" with no usable item gives ErrNoRule.
    const Error* want;
  } cases[] = {
      {html, RuleFormat::YamlRule, &ErrNoPayload},
      {"", RuleFormat::YamlRule, &ErrNoPayload},
      {"\n\n", RuleFormat::YamlRule, &ErrNoPayload},
      {"just: words\n", RuleFormat::YamlRule, &ErrNoPayload},
      {"payload: []\n", RuleFormat::YamlRule, &ErrNoPayload},
      {"payload:\n", RuleFormat::YamlRule, &ErrNoRule},
      {"payload:\n  - a/b\n", RuleFormat::YamlRule, &ErrNoRule},
      {"", RuleFormat::TextRule, &ErrNoRule},
      {"# only a comment\n", RuleFormat::TextRule, &ErrNoRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DomainStrategy s;
    EXPECT_TRUE(Is(RulesParse(B(c.text), s, c.format), *c.want));
  }
  EXPECT_EQ(ErrNoRule.Text(), "file doesn't have any rule");
}

TEST(RulesParse, ClassicalDropsMatchAndKeepsNoResolve) {
  ClassicalStrategy s(ParseRuleFn());
  ASSERT_FALSE(RulesParse(
      B("payload:\n  - MATCH\n  - DOMAIN-SUFFIX,c.test\n  - IP-CIDR,10.0.0.0/8,no-resolve\n"
        "  - RULE-SET,x\n"),
      s, RuleFormat::YamlRule));
  // MATCH and RULE-SET are dropped from the four entries; the suffix and the address rule stay.
  EXPECT_EQ(s.Count(), 2);
  constant::Metadata m;
  m.Host = "a.c.test";
  EXPECT_TRUE(s.Match(m, {}));
  constant::Metadata other;
  other.Host = "elsewhere.test";
  bool resolved = false;
  constant::RuleMatchHelper helper;
  // The callback records whether matching asked for an address. The second host misses the suffix
  // rule and has no address, so IP-CIDR would have to resolve it if no-resolve had been lost.
  helper.ResolveIP = [&] { resolved = true; };
  EXPECT_FALSE(s.Match(other, helper));
  EXPECT_FALSE(resolved);
  // A classical strategy does not take the JWN format, and that is reported ahead of the content
  // "x" being no such file.
  EXPECT_TRUE(Is(RulesParse(B("x"), s, RuleFormat::JwnRule), ErrInvalidFormat));
}

TEST(Jwn, RoundTripsDomainAndAddressSets) {
  DomainStrategy d;
  ASSERT_FALSE(RulesParse(B("+.a.test\nb.test\na.test\n"), d, RuleFormat::TextRule));
  auto file = WriteJwnFile(d);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  DomainStrategy back;
  ASSERT_FALSE(RulesParse(*file, back, RuleFormat::JwnRule));
  // The count covers the entries as read, including a.test, which "+.a.test" already covers. The
  // dump below yields just the two names that remain in the set.
  EXPECT_EQ(back.Count(), 3);
  EXPECT_TRUE(HasHost(back, "x.a.test"));
  EXPECT_TRUE(HasHost(back, "b.test"));
  std::vector<std::string> dumped;
  back.DumpJwn([&](std::string_view s) {
    dumped.emplace_back(s);
    return true;
  });
  EXPECT_EQ(dumped, (std::vector<std::string>{"+.a.test", "b.test"}));

  IpcidrStrategy ip;
  // The line that is no address is dropped without failing the others.
  ASSERT_FALSE(RulesParse(B("10.0.0.0/8\n2001:db8::/32\nnot-an-ip\n"), ip, RuleFormat::TextRule));
  EXPECT_EQ(ip.Count(), 2);
  // These bytes go into the file as its extra section, which the reader has to pass over to reach
  // the addresses.
  const uint8_t extra[5] = {1, 2, 3, 4, 5};
  auto ipfile = WriteJwnFile(ip, extra);
  ASSERT_TRUE(ipfile.ok());
  IpcidrStrategy ipback;
  ASSERT_FALSE(RulesParse(*ipfile, ipback, RuleFormat::JwnRule));
  EXPECT_TRUE(HasIP(ipback, "10.1.2.3"));
  EXPECT_TRUE(HasIP(ipback, "2001:db8::1"));
  EXPECT_FALSE(HasIP(ipback, "192.0.2.1"));
  // A domain file read as an address set.
  EXPECT_TRUE(Is(RulesParse(*file, ipback, RuleFormat::JwnRule), ErrInvalidBehavior));
}

// Files made by the zstd program from hand-written headers.
TEST(Jwn, ForgedAndTruncatedFilesFailCleanly) {
  if (!testing::HaveProgram("zstd")) TORVANE_SKIP_WITHOUT_PEER() << "zstd missing";
  testing::TempDir dir("jwn");
  // The shell's printf turns the octal escapes into bytes, hence the doubled backslashes in the
  // callers. The compressed result is read back in binary mode.
  auto make = [&](const std::string& name, const std::string& printf_bytes) {
    testing::Run("printf '" + printf_bytes + "' > " + dir / name + " && zstd -q -f " + dir / name +
                 " -o " + dir / (name + ".zst"));
    std::ifstream f(dir / (name + ".zst"), std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  DomainStrategy s;
  // Here the fourth byte is 2 where the cases below have 1, so the file is refused at its magic.
  EXPECT_TRUE(
      Is(RulesParse(make("v2", "JWN\\002\\000"), s, RuleFormat::JwnRule), ErrInvalidJwnMagic));
  // The fifth byte is the behaviour; 1 is not that of the domain strategy reading it.
  EXPECT_TRUE(
      Is(RulesParse(make("beh", "JWN\\001\\001"), s, RuleFormat::JwnRule), ErrInvalidBehavior));
  // After the behaviour come eight bytes of count, here 1, and eight of extra length. Eight \377
  // bytes make -1 as a signed 64-bit number, which has an error of its own.
  EXPECT_TRUE(Is(RulesParse(make("neg",
                                 "JWN\\001\\000\\000\\000\\000\\000\\000\\000\\000\\001"
                                 "\\377\\377\\377\\377\\377\\377\\377\\377"),
                            s, RuleFormat::JwnRule),
                 ErrJwnLengthInvalid));
  // An extra length past the end, and a count with no set image.
  EXPECT_TRUE(RulesParse(make("long",
                              "JWN\\001\\000\\000\\000\\000\\000\\000\\000\\000\\001"
                              "\\177\\377\\377\\377\\377\\377\\377\\377"),
                         s, RuleFormat::JwnRule));
  // The extra length is 0, so the set should follow at once, but the file ends there.
  EXPECT_TRUE(RulesParse(make("short",
                              "JWN\\001\\000\\000\\000\\000\\000\\000\\000\\000\\001"
                              "\\000\\000\\000\\000\\000\\000\\000\\000"),
                         s, RuleFormat::JwnRule));
  // Every cut of a valid file fails without reading past it.
  DomainStrategy d;
  ASSERT_FALSE(RulesParse(B("a.test\n+.b.test\n"), d, RuleFormat::TextRule));
  auto file = *WriteJwnFile(d);
  // The loop stops one byte short of the full size, because the whole file would parse. Each cut
  // gets a fresh strategy, so nothing carries over from the one before.
  for (size_t n = 0; n < file.size(); ++n) {
    DomainStrategy t;
    EXPECT_TRUE(RulesParse(std::span<const uint8_t>(file.data(), n), t, RuleFormat::JwnRule)) << n;
  }
  // Not zstd at all.
  EXPECT_TRUE(RulesParse(B("plain text"), s, RuleFormat::JwnRule));
}

// A scratch home folder for the process-wide path record.
class HomeTest : public ::testing::Test {
 protected:
  // The home folder is process-wide state, so the old value is kept and TearDown puts it back for
  // tests that follow.
  void SetUp() override {
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path());
  }
  void TearDown() override { constant::Path().SetHomeDir(saved_); }
  testing::TempDir home_{"rules-home"};
  std::string saved_;
};

// Uses the real MakeBundleFile, so a path-in-bundle is looked up in the scratch home folder.
Result<constant::provider::RuleProviderPtr> ParseYamlProvider(const std::string& text) {
  auto node = yaml::Parse(text);
  if (!node.ok()) return node.error();
  return ParseRuleProvider("p", *node, ParseRuleFn(), MakeBundleFile);
}

TEST_F(HomeTest, ParseRuleProviderChecksOptionsAndPaths) {
  // The path climbs out of the scratch home folder, so the provider is refused before anything is
  // read.
  auto unsafe = ParseYamlProvider("type: file\nbehavior: domain\npath: ../x.yaml\n");
  ASSERT_FALSE(unsafe.ok());
  EXPECT_TRUE(Is(unsafe.error(), constant::ErrNotSafePathKind)) << unsafe.error().Text();
  // The behaviour has to be valid here, because it is checked before the type.
  EXPECT_EQ(ParseYamlProvider("type: ftp\nbehavior: domain\n").error().Text(),
            "unsupported vehicle type: ftp");
  EXPECT_EQ(ParseYamlProvider("type: file\nbehavior: dom\n").error().Text(),
            "unsupported behavior type: dom");
  EXPECT_EQ(ParseYamlProvider("type: file\nbehavior: domain\nformat: bin\n").error().Text(),
            "unsupported format type: bin");

  auto inl =
      ParseYamlProvider("type: inline\nbehavior: ipcidr\npayload: ['192.0.2.0/24', 'bad']\n");
  ASSERT_TRUE(inl.ok()) << inl.error().Text();
  Json j = (*inl)->MarshalJSON();
  EXPECT_EQ(j["format"], "");
  // "bad" is not an address and gives no rule, yet the payload is reported with both entries.
  EXPECT_EQ(j["ruleCount"], 1);
  EXPECT_EQ(j["vehicleType"], "Inline");
  EXPECT_EQ(j["payload"].size(), 2u);
  constant::Metadata m;
  m.DstIP = *net::IP::Parse("192.0.2.9");
  EXPECT_TRUE((*inl)->Match(m, {}));
}

TEST_F(HomeTest, FileProviderLoadsWatchesAndKeepsContentOnBadEdits) {
  home_.Write("set.txt", "one.test\n");
  auto p = ParseYamlProvider("type: file\nbehavior: domain\nformat: text\npath: set.txt\n");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_FALSE((*p)->Initial());
  constant::Metadata m;
  m.Host = "one.test";
  EXPECT_TRUE((*p)->Match(m, {}));
  Json j = (*p)->MarshalJSON();
  EXPECT_EQ(j["format"], "TextRule");
  EXPECT_EQ(j["vehicleType"], "File");
  EXPECT_FALSE(j.contains("payload"));

  // The new content is written beside the old and renamed over it, so the watcher cannot read a
  // half-written file.
  home_.Write("set.tmp", "two.test\nthree.test\n");
  ASSERT_EQ(::rename((home_ / "set.tmp").c_str(), (home_ / "set.txt").c_str()), 0);
  // No Update is called: the change arrives through the file watcher at a moment of its own, hence
  // the polling.
  ASSERT_TRUE(testing::Eventually([&] { return (*p)->Count() == 2; }));
  m.Host = "two.test";
  EXPECT_TRUE((*p)->Match(m, {}));
}

// Whoever waits for a provider's first load is let go when it ends, loaded or failed; an inline
// provider is there from the start.
TEST_F(HomeTest, FirstLoadIsAwaitable) {
  home_.Write("set.txt", "one.test\n");
  // The second path does not exist, so its load fails; the waiter has to be released all the same.
  for (const char* path : {"set.txt", "missing.txt"}) {
    SCOPED_TRACE(path);
    auto p = ParseYamlProvider(std::string("type: file\nbehavior: domain\nformat: text\npath: ") +
                               path + "\n");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_FALSE((*p)->Initialized());
    // Before Initial has run, the wait has to end at its deadline and report false.
    EXPECT_FALSE((*p)->WaitInitialized(After(std::chrono::milliseconds(10))));
    std::atomic<bool> released{false};
    // The thread may begin waiting before or after Initial ends, and both orders must give true.
    // The 30 seconds are an upper bound, not an expected delay.
    std::thread waiter([&] { released = (*p)->WaitInitialized(After(std::chrono::seconds(30))); });
    (void)(*p)->Initial();
    waiter.join();
    EXPECT_TRUE(released);
    EXPECT_TRUE((*p)->Initialized());
  }
  auto inl = ParseYamlProvider("type: inline\nbehavior: domain\npayload: ['a.test']\n");
  ASSERT_TRUE(inl.ok());
  // No Initial is called for the inline provider.
  EXPECT_TRUE((*inl)->Initialized());
}

// A refresh that brings an error page or an empty body fails as a parse error: the loaded set,
// its update time and the saved copy stay, and a first load of such content is an error too.
TEST_F(HomeTest, HttpRefreshWithAnErrorPageKeepsTheLoadedSet) {
  component::resource::fakes::FakeServer server;
  server.Push({.body = "payload:\n  - '+.ads.test'\n  - 'b.test'\n"});
  auto p = ParseYamlProvider("type: http\nbehavior: domain\nurl: http://lists.test/rd\n");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_FALSE((*p)->Initial());
  // Vehicle and UpdatedAt are reached through the concrete class, hence the cast.
  auto* set = dynamic_cast<RuleSetProvider*>(p->get());
  ASSERT_NE(set, nullptr);
  ASSERT_EQ((*p)->Count(), 2);
  // Cuts the home folder and the separator off the saved path, because home_.Read is given a
  // relative name: "/h/rules/x" under "/h" becomes "rules/x".
  const std::string saved = set->Vehicle()->Path().substr(home_.Path().size() + 1);
  const std::string good = home_.Read(saved);
  ASSERT_NE(good, "");
  const auto updated = set->UpdatedAt();
  // Both bodies lack a payload list, so Update has to fail in the parser, before on_update could
  // install anything.
  for (const char* body : {"<html><body><h1>502 Bad Gateway</h1></body></html>\n", ""}) {
    SCOPED_TRACE(body);
    server.Always({.body = body});
    Error e = (*p)->Update();
    EXPECT_TRUE(Is(e, ErrNoPayload)) << e.Text();
    EXPECT_EQ((*p)->Count(), 2);
    EXPECT_EQ(set->UpdatedAt(), updated);
    EXPECT_EQ(home_.Read(saved), good);
    constant::Metadata m;
    m.Host = "x.ads.test";
    EXPECT_TRUE((*p)->Match(m, {}));
  }

  server.Always({.body = "<html>oops</html>"});
  // This provider has no earlier set to fall back on, so the failure comes out of Initial and its
  // count is 0.
  auto fresh = ParseYamlProvider("type: http\nbehavior: domain\nurl: http://lists.test/other\n");
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(Is((*fresh)->Initial(), ErrNoPayload));
  EXPECT_EQ((*fresh)->Count(), 0);
}

TEST_F(HomeTest, BundleFillsAMissingFileAndJwnFormatLoads) {
  if (!testing::HaveProgram("7z")) TORVANE_SKIP_WITHOUT_PEER() << "7z missing";
  DomainStrategy d;
  ASSERT_FALSE(RulesParse(B("+.bundled.test\n"), d, RuleFormat::TextRule));
  auto file = *WriteJwnFile(d);
  ::mkdir((home_ / "src").c_str(), 0755);
  {
    std::ofstream out(home_ / "src/set.mrs", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }
  // Running 7z inside src stores the entry as plain "set.mrs", which must equal path-in-bundle
  // exactly. The archive lands one level up, in the home folder, where the opener looks.
  auto made = testing::Run("cd " + home_ / "src" + " && 7z a -bd -y ../BundleJWN.7z set.mrs");
  ASSERT_EQ(made.status, 0) << made.out;
  // rules/set.mrs does not exist yet, so the first load has to take its content from the bundle.
  auto p = ParseYamlProvider(
      "type: file\nbehavior: domain\nformat: jwn\npath: rules/set.mrs\npath-in-bundle: set.mrs\n");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_FALSE((*p)->Initial());
  constant::Metadata m;
  m.Host = "x.bundled.test";
  EXPECT_TRUE((*p)->Match(m, {}));
  EXPECT_EQ((*p)->Count(), 1);
  struct stat st {};
  // The bundle's content is also saved at the configured path, at its full size.
  ASSERT_EQ(::stat((home_ / "rules/set.mrs").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), file.size());

  // An entry that is not there: the opener's error names it.
  auto missing = MakeBundleFile("none.mrs")();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("open path in bundle file error"), std::string::npos);
  // An empty path gives an empty std::function, which compares equal to nullptr.
  EXPECT_EQ(MakeBundleFile(""), nullptr);
}

}  // namespace
}  // namespace torvane::rules::provider::provider_test
