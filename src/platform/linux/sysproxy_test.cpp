/*
 * Checks the text conversions between plain strings and GVariant literals, without running the
 * settings program.
 */
#include "platform/api/sysproxy.h"

#include <gtest/gtest.h>

namespace torvane::platform::sysproxy_test {
namespace {

TEST(SystemProxyText, GVariantStringsEscapeAndRoundTrip) {
  struct Case {
    std::string raw, literal;
  } cases[] = {
      {"127.0.0.1", "'127.0.0.1'"},
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"a'; rm -rf ~ '", "'a\\'; rm -rf ~ \\''"},
      {"line\nbreak", "'line\\u000abreak'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::GVariantString(c.raw), c.literal) << c.raw;
    // The newline case checks the writing direction only.
    if (c.raw.find('\n') == std::string::npos) {
      auto back = detail::ParseGVariantString(c.literal);
      ASSERT_TRUE(back.ok()) << c.literal;
      EXPECT_EQ(*back, c.raw);
    }
  }
  EXPECT_EQ(*detail::ParseGVariantString("\"double\""), "double");
  // Each literal breaks a different rule, among them too short for two quotes, no quotes at all,
  // no closing quote, and a last quote that is used up by an escape.
  for (const char* bad : {"", "'", "plain", "'open", "'a\\'", "7890"})
    EXPECT_FALSE(detail::ParseGVariantString(bad).ok()) << bad;
}

TEST(SystemProxyText, BypassListsBecomeStringArrays) {
  EXPECT_EQ(detail::GVariantStringList("127.0.0.1,localhost"), "['127.0.0.1', 'localhost']");
  // Stray commas and spaces must not produce empty entries.
  EXPECT_EQ(detail::GVariantStringList(" , a ,,b "), "['a', 'b']");
  EXPECT_EQ(detail::GVariantStringList(""), "[]");
  EXPECT_EQ(detail::GVariantStringList("x'y"), "['x\\'y']");
}

}  // namespace
}  // namespace torvane::platform::sysproxy_test
