#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/bridge/embedded.h"
#include "app/bridge/fixture_test.h"
#include "testing/command.h"
#include "testing/ports.h"

namespace torvane::app::bridge {
namespace {

using testutil::AppTest;

TEST_F(AppTest, DashboardServesTheCarriedBundle) {
  uint16_t port = torvane::testing::ReservePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(Call("StartDashboard", Json::array({addr}).dump()), nullptr);
  ASSERT_EQ(Call("StartDashboard", Json::array({addr}).dump()),
            nullptr);  // served already: no second server
  std::string base = "http://" + addr;
  std::string index = torvane::testing::RunOutput("curl -s " + base + "/");
  EXPECT_NE(index.find("<title>Tarnwell dashboard</title>"), std::string::npos);
  EXPECT_EQ(torvane::testing::RunOutput("curl -s " + base + "/200.html"), index);
  EXPECT_EQ(torvane::testing::RunOutput("curl -s " + base + "/404.html"), index);
  // Every file the index names is carried too (the bundle's hashed assets, or the fallback's
  // plain files).
  std::regex ref(R"re((?:src|href)="(?:\./)?([^":/][^":]*)")re");
  int refs = 0;
  for (std::sregex_iterator it(index.begin(), index.end(), ref), end; it != end; ++it, ++refs)
    EXPECT_EQ(torvane::testing::RunOutput("curl -s -o /dev/null -w '%{http_code}' " + base + "/" +
                                          (*it)[1].str()),
              "200")
        << (*it)[1].str();
  EXPECT_GE(refs, 2);
  std::ifstream f(std::string(TARNWELL_SOURCE_DIR) + "/src/ui/dashboard/public/config.js");
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(torvane::testing::RunOutput("curl -s " + base + "/config.js"), want.str());
  EXPECT_NE(want.str().find("defaultBackendURL: \"\""), std::string::npos);
  EXPECT_EQ(
      torvane::testing::RunOutput("curl -s -o /dev/null -w '%{http_code}' " + base + "/nothing"),
      "404");
  EXPECT_EQ(
      torvane::testing::RunOutput("curl -s -o /dev/null -w '%{http_code}' -X POST " + base + "/"),
      "405");
  // An address another program holds, or none at all, is reported.
  EXPECT_FALSE(app_->Call("StartDashboard", Json::array({"not an address"})).ok());
}

}  // namespace
}  // namespace torvane::app::bridge
