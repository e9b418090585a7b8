/*
 * Runs ParseRealityOptions over a table of YAML mappings and compares the error text or the parsed
 * settings. A row that names an error must fail with that text; the others must succeed, and must
 * hold settings just when the row contains kKey. A default-built node is tried last, outside the
 * table.
 */
#include "core/adapter/outbound/reality_opts.h"

#include <gtest/gtest.h>

#include "core/common/encoding/yaml/yaml.h"

namespace torvane::adapter::outbound::reality_opts_test {
namespace {

const std::string kKey(43, 'A');  // 32 zero bytes, URL-safe Base64 without padding

TEST(RealityOptions, ParseTable) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: parses
    std::array<uint8_t, 8> short_id{};
  };
  for (const Case& c : std::vector<Case>{
           {"{public-key: ''}", ""},
           {"{public-key: '', short-id: zz}", ""},  // off: the rest is not read
           {"{public-key: " + kKey + "}", ""},
           {"{public-key: " + kKey + "=}", "invalid REALITY public key"},
           {"{public-key: " + kKey.substr(1) + "}", "invalid REALITY public key"},
           {"{public-key: '" + std::string(42, 'A') + "+'}", "invalid REALITY public key"},
           {"{public-key: " + kKey + ", short-id: 0123456789abcdef}",
            "",
            {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
           {"{public-key: " + kKey + ", short-id: a1B2}", "", {0xa1, 0xb2}},
           {"{public-key: " + kKey + ", short-id: 0123456789abcdef0}", "invalid REALITY short ID"},
           {"{public-key: " + kKey + ", short-id: 0123456789abcdef01}", "invalid REALITY short id"},
           {"{public-key: " + kKey + ", short-id: abc}", "invalid REALITY short ID"},
           {"{public-key: " + kKey + ", short-id: zz}", "invalid REALITY short ID"},
           {"{short-id: ab}", "public-key"},  // the key is required
       }) {
    SCOPED_TRACE(c.yaml);
    auto node = yaml::Parse(c.yaml);
    ASSERT_TRUE(node.ok());
    auto r = ParseRealityOptions(*node);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      // Looks for a part of the message, because the row for a missing key names just the key and
      // not the decoder's whole text. The match is case-sensitive, which keeps "short id" and
      // "short ID" apart.
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // A row that succeeds without kKey has REALITY switched off, so the result must be an empty
    // optional.
    if (c.yaml.find(kKey) == std::string::npos) {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->ShortID, c.short_id);
    EXPECT_EQ((*r)->PublicKey, (std::array<uint8_t, 32>{}));
  }
  auto absent = ParseRealityOptions(yaml::Node());
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
}

}  // namespace
}  // namespace torvane::adapter::outbound::reality_opts_test
