/*
 * Starts the dashboard's web server through the page's call interface and checks over real HTTP,
 * with curl, what it hands out. The server is started once, on a reserved loopback port, and every
 * fetch in the test depends on it. The checks go from the index to the files it names, then to the
 * configuration, the refusals and the icons, whose first bytes are read to confirm format and
 * size.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/bridge/embedded.h"
#include "app/bridge/fixture_test.h"
#include "testing/command.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace torvane::app::bridge::dashboard_test {
namespace {

using testutil::AppTest;

TEST_F(AppTest, DashboardServesTheCarriedBundle) {
  uint16_t port = torvane::testing::ReservePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // A null result means success. These are assertions that stop the test, since nothing below can
  // work without the server.
  ASSERT_EQ(Call("StartDashboard", Json::array({addr}).dump()), nullptr);
  ASSERT_EQ(Call("StartDashboard", Json::array({addr}).dump()),
            nullptr);  // served already: no second server
  std::string base = "http://" + addr;
  std::string index = torvane::testing::RunOutput("curl -s " + base + "/");
  EXPECT_NE(index.find("<title>Tarnwell dashboard</title>"), std::string::npos);
  // Both names must give the same body as the root.
  EXPECT_EQ(torvane::testing::RunOutput("curl -s " + base + "/200.html"), index);
  EXPECT_EQ(torvane::testing::RunOutput("curl -s " + base + "/404.html"), index);
  // Every file the index names is carried too (the bundle's hashed assets, or the fallback's
  // plain files).
  std::regex ref(R"re((?:src|href)="(?:\./)?([^":/][^":]*)")re");
  // Group 1 of the pattern can't start with a slash or hold a colon, so root paths and full URLs
  // are passed over, while src="./assets/a.js" yields assets/a.js.
  int refs = 0;
  for (std::sregex_iterator it(index.begin(), index.end(), ref), end; it != end; ++it, ++refs)
    EXPECT_EQ(torvane::testing::RunOutput("curl -s -o /dev/null -w '%{http_code}' " + base + "/" +
                                          (*it)[1].str()),
              "200")
        << (*it)[1].str();
  // Without a lower bound the loop would also pass on an index in which the pattern matched
  // nothing.
  EXPECT_GE(refs, 2);
  std::ifstream f(std::string(TARNWELL_SOURCE_DIR) + "/src/ui/dashboard/public/config.js");
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(torvane::testing::RunOutput("curl -s " + base + "/config.js"), want.str());
  // Also catches a source file that could not be opened: want would then be empty.
  EXPECT_NE(want.str().find("defaultBackendURL: \"\""), std::string::npos);
  EXPECT_EQ(
      torvane::testing::RunOutput("curl -s -o /dev/null -w '%{http_code}' " + base + "/nothing"),
      "404");
  EXPECT_EQ(
      torvane::testing::RunOutput("curl -s -o /dev/null -w '%{http_code}' -X POST " + base + "/"),
      "405");
  // The icons under their usual names: PNGs of the size the name gives, an ICO of PNGs.
  torvane::testing::TempDir dir;
  const std::pair<const char*, int> pngs[] = {{"apple-touch-icon-180x180.png", 180},
                                              {"maskable-icon-512x512.png", 512},
                                              {"pwa-64x64.png", 64},
                                              {"pwa-192x192.png", 192},
                                              {"pwa-512x512.png", 512}};
  // Curl saves the body to a file and prints just the status and type, so binary content stays out
  // of the captured text.
  auto fetch = [&](const std::string& name) {
    std::string file = dir.Path() + "/" + name;
    std::string head = torvane::testing::RunOutput(
        "curl -s -o " + file + " -w '%{http_code} %{content_type}' " + base + "/" + name);
    return std::make_pair(head, dir.Read(name));
  };
  // Each byte goes through uint8_t first because char may be signed, and a byte such as 0x80 would
  // then spread its sign bit. The bytes 0, 0, 2, 0 give 2 << 8 = 512.
  auto be32 = [](const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
  };
  for (const auto& [name, edge] : pngs) {
    auto [head, png] = fetch(name);
    EXPECT_EQ(head, "200 image/png") << name;
    // The height ends at byte 23, so a shorter body must stop the test before be32 indexes past
    // its end.
    ASSERT_GE(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
    EXPECT_EQ(be32(png, 16), uint32_t(edge)) << name;  // IHDR width
    EXPECT_EQ(be32(png, 20), uint32_t(edge)) << name;  // and height
  }
  auto [ico_head, ico] = fetch("favicon.ico");
  EXPECT_EQ(ico_head, "200 image/x-icon");
  ASSERT_GE(ico.size(), 6u);
  // The explicit length is needed because the literal starts with a zero byte.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));  // reserved, type 1 (icon)
  // Low byte of the little-endian image count.
  EXPECT_GE(uint8_t(ico[4]), 1);
  EXPECT_EQ(fetch("favicon.svg").first, "200 image/svg+xml");
  // An address another program holds, or none at all, is reported.
  EXPECT_FALSE(app_->Call("StartDashboard", Json::array({"not an address"})).ok());
}

}  // namespace
}  // namespace torvane::app::bridge::dashboard_test
