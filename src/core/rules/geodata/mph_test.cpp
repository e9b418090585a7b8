#include "core/rules/geodata/mph.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/constant/path.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/geodata/matcher.h"
#include "testing/temp_dir.h"

namespace torvane::geodata::mph_test {
namespace {

SiteDomain D(int type, std::string value) { return SiteDomain{type, std::move(value), {}}; }

TEST(MphMatcher, PatternKindsInBothGroups) {
  const std::vector<SiteDomain> list = {
      D(SiteDomain::Domain, "Example.com"), D(SiteDomain::Full, "exact.test"),
      D(SiteDomain::Plain, "Keyword"),      D(SiteDomain::Regex, "^re[0-9]+\\.test$"),
      D(SiteDomain::Regex, "^UP\\.test$"),
  };
  auto mph = *NewMphMatcherGroup(list);
  auto succinct = *NewSuccinctMatcherGroup(list);
  EXPECT_EQ(mph->Count(), 5);
  struct Case {
    const char* host;
    bool mph, succinct;
  };
  const Case cases[] = {
      {"example.com", true, true},
      {"a.b.example.com", true, true},
      {"A.EXAMPLE.COM", true, true},
      {"badexample.com", false, false},
      {"example.com.evil", false, false},
      {".example.com", true, false},
      {"EXACT.test", true, true},
      {"x.exact.test", false, false},
      {"exact.test.x", false, false},
      // Substrings fold letters in the hashing group only.
      {"my-keyword.test", true, false},
      {"myKeyword.test", true, true},
      {"keywor.test", false, false},
      {"re12.test", true, true},
      {"RE12.test", true, false},
      {"re.test", false, false},
      // The host is lower-cased before expressions see it.
      {"UP.test", false, true},
      {"", false, false},
      {".", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mph->MatchDomain(c.host), c.mph) << "mph " << c.host;
    EXPECT_EQ(succinct->MatchDomain(c.host), c.succinct) << "succinct " << c.host;
  }
  EXPECT_FALSE(NotSiteMatcher(mph)->MatchDomain("a.example.com"));
  EXPECT_TRUE(NotSiteMatcher(*NewMphMatcherGroup({}))->MatchDomain("any.test"));
  EXPECT_EQ(NewMphMatcherGroup({D(7, "x")}).error().Text(), "unsupported domain type 7");
  EXPECT_FALSE(NewMphMatcherGroup({D(SiteDomain::Regex, "(")}).ok());
  // A very long host takes the heap path and still matches.
  EXPECT_TRUE(mph->MatchDomain(std::string(300, 'a') + ".Example.com"));
}

TEST(MphMatcher, TableSizesAndPlaceholderKey) {
  const std::pair<size_t, std::pair<size_t, size_t>> sizes[] = {
      {0, {1, 1}}, {1, {1, 1}}, {4, {1, 8}}, {8, {4, 16}}, {1000, {256, 1024}}};
  for (const auto& [keys, want] : sizes) {
    MphMatcherGroup g;
    for (size_t i = 0; i < keys; ++i)
      ASSERT_TRUE(g.AddPattern("k" + std::to_string(i) + ".test", MatchKind::Full).ok());
    ASSERT_FALSE(g.Build());
    EXPECT_EQ(g.Level0Size(), want.first) << keys;
    EXPECT_EQ(g.Level1Size(), want.second) << keys;
    for (size_t i = 0; i < keys; ++i) {
      const std::string k = "k" + std::to_string(i) + ".test";
      EXPECT_TRUE(g.Lookup(RollingHash(k), k)) << k;
    }
    EXPECT_FALSE(g.Lookup(RollingHash("other.test"), "other.test"));
  }
  // Substring and expression patterns only: the placeholder fills the table.
  MphMatcherGroup only;
  ASSERT_TRUE(only.AddPattern("ads", MatchKind::Substr).ok());
  EXPECT_EQ(*only.AddPattern("^x$", MatchKind::Regex), 1u);
  ASSERT_FALSE(only.Build());
  EXPECT_EQ(only.Level1Size(), 1u);
  EXPECT_EQ(only.Match("my-ads.test"), std::vector<uint32_t>{1});
  EXPECT_EQ(only.Match("x"), std::vector<uint32_t>{1});
  EXPECT_TRUE(only.Match("empty").empty());
  EXPECT_TRUE(only.Match("empty___").empty());  // the placeholder's own spelling
  EXPECT_TRUE(only.Match("e.test").empty());
  EXPECT_EQ(RollingHash(".abc"), RollingHash("abc") * 16777619u + '.');
}

TEST(MphMatcher, AgreesWithAPlainWalkOnRandomLists) {
  std::mt19937 rng(5);
  auto label = [&](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += "abcde"[rng() % 5];
    return s;
  };
  std::set<std::string> full, domain;
  std::vector<SiteDomain> list;
  for (int i = 0; i < 3000; ++i) {
    std::string d = label(1 + rng() % 3) + "." + label(1 + rng() % 2);
    if (rng() % 2) {
      domain.insert(d);
      list.push_back(D(SiteDomain::Domain, d));
    } else {
      full.insert(d);
      list.push_back(D(SiteDomain::Full, d));
    }
  }
  auto mph = *NewMphMatcherGroup(list);
  auto succinct = *NewSuccinctMatcherGroup(list);
  for (int i = 0; i < 20000; ++i) {
    std::string host = label(1 + rng() % 3);
    for (int parts = static_cast<int>(rng() % 3); parts >= 0; --parts)
      host += "." + label(1 + rng() % 3);
    bool want = full.count(host) > 0;
    for (std::string_view s = host; !want;) {
      if (domain.count(std::string(s))) want = true;
      const size_t dot = s.find('.');
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    ASSERT_EQ(mph->MatchDomain(host), want) << host;
    ASSERT_EQ(succinct->MatchDomain(host), want) << host;
  }
}

TEST(MphMatcher, SubstringAutomatonFindsEveryOccurrence) {
  // Walking from the end, "qyx" passes the node of "zyx"'s prefix "xy" and must still report
  // "y", which ends only along that node's failure link.
  ACAutomaton ac;
  ac.Add("zyx", MatchKind::Substr);
  ac.Add("y", MatchKind::Substr);
  ac.Build();
  EXPECT_TRUE(ac.Match("qyx"));
  EXPECT_TRUE(ac.Match("zyx"));
  EXPECT_FALSE(ac.Match("qzx"));

  // Against a plain folded search on random patterns and hosts, punctuation and bytes outside
  // the alphabet included.
  std::mt19937 rng(9);
  const std::string alphabet = "abAB.-_@/\xc3\xa9";
  auto text = [&](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  auto fold = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    ACAutomaton a;
    std::vector<std::string> patterns;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k) {
      patterns.push_back(text(1 + rng() % 4));
      a.Add(patterns.back(), MatchKind::Substr);
    }
    a.Build();
    for (int q = 0; q < 50; ++q) {
      const std::string host = text(rng() % 10);
      bool want = false;
      for (const auto& p : patterns) want = want || fold(host).find(fold(p)) != std::string::npos;
      ASSERT_EQ(a.Match(host), want) << host;
    }
  }
  // A character outside the alphabet is not taken for a letter.
  ACAutomaton ab;
  ab.Add("ab", MatchKind::Substr);
  ab.Build();
  EXPECT_FALSE(ab.Match("x@b"));
  EXPECT_FALSE(ab.Match(std::string(1, '\xe1') + "b"));
  EXPECT_TRUE(ab.Match("xAB"));
}

TEST(MphMatcher, KeysForgedIntoOneBucketFailTheBuild) {
  // 1,000 keys whose rolling hash agrees in the bits that pick the first-level bucket: no
  // seed can spread them, and the build gives up instead of searching for ever.
  std::mt19937 rng(3);
  std::vector<SiteDomain> list;
  while (list.size() < 1000) {
    std::string k;
    for (int i = 0; i < 10; ++i) k += static_cast<char>('a' + rng() % 26);
    if ((RollingHash(k) & 255u) == 0) list.push_back(D(SiteDomain::Full, k));
  }
  auto m = NewMphMatcherGroup(list);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "too many site patterns share one hash bucket");

  // Honest lists stay far inside the bound (about 100 hashes per slot at worst), the fullest
  // table sizes included: one key short of a power of two leaves a single free slot.
  for (size_t n : {3u, 7u, 100u, 1023u, 4096u, 16383u}) {
    MphMatcherGroup g;
    for (size_t i = 0; i < n; ++i)
      ASSERT_TRUE(g.AddPattern("h" + std::to_string(i * 7919) + ".test", MatchKind::Full).ok());
    ASSERT_FALSE(g.Build()) << n;
    std::cout << n << " keys: " << g.BuildWork() << " hashes for " << g.Level1Size() << " slots\n";
    EXPECT_LT(g.BuildWork(), MphMatcherGroup::kBuildWorkPerSlot * g.Level1Size() / 4) << n;
  }
}

}  // namespace
}  // namespace torvane::geodata::mph_test
