/*
 * Runs the PCRE2 wrapper through compiling, searching and replacing, and checks results against
 * literal values. A table covers syntax, case folding, script classes and a subject that is not
 * UTF-8; the later tests cover the search limits and group references.
 */
#include "core/common/regexp/regexp.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane::regexp::regexp_test {
namespace {

TEST(Regexp, SyntaxCaseAndScripts) {
  struct Case {
    std::string pattern;
    Options options;
    std::string subject;
    bool match;
  } cases[] = {
      {"^(?!.*expire).*$", {}, "HK 01", true},  // look-ahead
      {"^(?!.*expire).*$", {}, "expired node", false},
      {"google\\.com$", {}, "www.GOOGLE.com", false},
      {"google\\.com$", {.IgnoreCase = true}, "www.GOOGLE.com", true},
      {"^straße$", {.IgnoreCase = true}, "STRASSE", false},  // simple folding only
      {"^ÄRGER", {.IgnoreCase = true}, "ärger.de", true},
      {"^\\w+$", {}, "香港", false},
      {"^\\w+$", {.UnicodeClasses = true}, "香港", true},
      {"a",
       {},
       std::string("\xff\xfe"
                   "a",
                   3),
       true},  // not UTF-8: still searched
      {"", {}, "", true},
  };
  for (const auto& c : cases) {
    auto re = Regexp::Compile(c.pattern, c.options);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error().Text();
    EXPECT_EQ((*re)->Search(c.subject), c.match) << c.pattern << " on " << c.subject;
  }
  auto bad = Regexp::Compile("(a");
  ASSERT_FALSE(bad.ok());
  // The pattern is two bytes long, so offset 2 is its end, where the parenthesis is still open.
  EXPECT_EQ(bad.error().Text(), "missing closing parenthesis at offset 2");
}

// A runaway expression on a hostile subject ends at the limits as no match, for the rules as
// for the name filters.
TEST(Regexp, RunawaySearchEndsAsNoMatch) {
  // The "!" keeps $ from matching after the letters, so backtracking could try about 2^39 ways to
  // split 40 letters between the nested repeats.
  const std::string subject = std::string(40, 'a') + "!";
  for (Options o : {Options{}, Options{.IgnoreCase = true}}) {
    auto re = Regexp::Compile("(a+)+$", o);
    ASSERT_TRUE(re.ok());
    EXPECT_FALSE((*re)->Search(subject));
    EXPECT_FALSE((*re)->ReplaceAll(subject, "x").ok());
  }
}

TEST(Regexp, ReplaceAllWithGroups) {
  auto re = Regexp::Compile("^(\\w+) (\\d)");
  ASSERT_TRUE(re.ok());
  auto out = (*re)->ReplaceAll("node 1 fast", "$2-$1");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // Only "node 1" matches and is rewritten; the unmatched " fast" is carried over.
  EXPECT_EQ(*out, "1-node fast");
  auto grow = (*Regexp::Compile("z"))->ReplaceAll("zzz", std::string(200, 'y'));
  ASSERT_TRUE(grow.ok());
  // Three one-byte matches become 200 bytes each, so the output far outgrows the subject.
  EXPECT_EQ(grow->size(), 600u);
  // The pattern has two groups, so $9 names none and is an error, not empty text.
  EXPECT_FALSE((*re)->ReplaceAll("node 1", "$9").ok());
}

}  // namespace
}  // namespace torvane::regexp::regexp_test
