/*
 * Checks which host names and ports pass, above all names that readers could cut at different
 * places, and that the error text stays printable and short.
 */
#include "core/common/net/hostname.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/encoding/format.h"

namespace torvane::net::hostname_test {
namespace {

using namespace std::string_literals;

TEST(HostNameTest, AcceptsNamesAndLiterals) {
  for (std::string name :
       {"example.com", "example.com.", "localhost", "xn--bcher-kva.example", "b\xc3\xbc.de",
        "under_score.example", "127.0.0.1", "::1", "fe80::1%eth0", "a-b.c"})
    EXPECT_FALSE(CheckHostName(name)) << name;
}

TEST(HostNameTest, RefusesWhatReadersSplitDifferently) {
  // The s suffix keeps embedded NUL bytes, where a plain literal would end at the first one.
  for (std::string name :
       {"localhost\0.example"s, "127.0.0\0.1x"s, "\0"s, ""s, "."s, ".example"s, "a..b"s, "a b"s,
        "a\tb"s, "a\r\nHost: b"s, "a\x7f"s, "a\x01"s, "[]"s, "[::1]"s, "a]b"s})
    EXPECT_TRUE(Is(CheckHostName(name), ErrInvalidHostName)) << Quote(name);
  // The quoted name shows the NUL escaped, never raw.
  EXPECT_EQ(CheckHostName("localhost\0.example"s).Text(),
            "invalid host name \"localhost\\x00.example\"");
  // The blank lies past the 256-byte cut yet still refuses the name; prefix 18, name 256, quotes 2
  // and ellipsis 3 make 279 bytes.
  std::string long_name(2000, 'a');
  long_name[1000] = ' ';
  EXPECT_LT(CheckHostName(long_name).Text().size(), 300u);
}

TEST(HostNameTest, PortRange) {
  EXPECT_TRUE(IsValidPort(1));
  EXPECT_TRUE(IsValidPort(65535));
  EXPECT_FALSE(IsValidPort(0));
  EXPECT_TRUE(IsValidPort(0, true));
  EXPECT_FALSE(IsValidPort(65536, true));
  EXPECT_FALSE(IsValidPort(-1, true));
}

}  // namespace
}  // namespace torvane::net::hostname_test
