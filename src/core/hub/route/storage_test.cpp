// The storage routes over a real cache file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/common/net/socket.h"
#include "core/component/cachefile/cachefile.h"
#include "core/constant/path.h"
#include "core/hub/route/server.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace torvane::hub::route::storage_test {
namespace {

using torvane::testing::RunOutput;

// The process-wide cache file opens at "<home>/cache.db" on its first use, and default routers,
// the group routes and the executor all reach it. This binary therefore runs with a home folder
// of its own, set before any test, so that no test (also when run alone through a filter) writes
// into the user's real home folder. Suites that set a home of their own still do so.
class TemporaryHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<torvane::testing::TempDir>("hub-test-home");
    constant::Path().SetHomeDir(dir_->Path());
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<torvane::testing::TempDir> dir_;
};
[[maybe_unused]] ::testing::Environment* const kTemporaryHome =
    ::testing::AddGlobalTestEnvironment(new TemporaryHome);

TEST(StorageOverCacheFile, DocumentSurvivesCloseAndReopen) {
  torvane::testing::TempDir dir("storage-route");
  component::cachefile::CacheFile file(dir / "cache.db");
  ASSERT_TRUE(file.HasDB());

  RouterOptions o;
  o.services = {nullptr, std::make_shared<CacheFileStorage>(&file)};
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  ApiServer server(*l, NewRouter(o).AsHandler(), "");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Address().AddrPort().Port());
  // Prints the body and then the status code.
  auto curl = [&](const std::string& args, const std::string& path) {
    return RunOutput("curl -s --max-time 5 -w ' %{http_code}' " + args + " '" + base + path + "'");
  };

  EXPECT_EQ(curl("-X PUT --data-binary '{\"layout\":[1,2]}'", "/storage/dash"), " 204");
  EXPECT_EQ(curl("", "/storage/dash"), "{\"layout\":[1,2]} 200");

  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(curl("", "/storage/dash"), "null 200");  // closed: nothing to read
  // A write that cannot be kept is reported, not answered as stored.
  std::string closed = curl("-X PUT --data-binary 1", "/storage/other");
  EXPECT_TRUE(closed.ends_with(" 500")) << closed;
  EXPECT_NE(closed.find("is not open"), std::string::npos) << closed;
  ASSERT_TRUE(file.Reopen().ok());

  EXPECT_EQ(curl("", "/storage/dash"), "{\"layout\":[1,2]} 200");
  EXPECT_EQ(curl("", "/storage/other"), "null 200");
  // Keys are at most 64 bytes: a longer one is refused, and nothing is stored under it.
  const std::string key64(64, 'k'), key65(65, 'k');
  EXPECT_EQ(curl("-X PUT --data-binary 1", "/storage/" + key64), " 204");
  EXPECT_EQ(curl("-X PUT --data-binary 2", "/storage/" + key65),
            "{\"message\":\"storage key exceeds 64 bytes\"}\n 400");
  EXPECT_EQ(curl("", "/storage/" + key65), "null 200");
  EXPECT_EQ(curl("", "/storage/" + key64), "1 200");
  EXPECT_EQ(curl("-X DELETE", "/storage/dash"), " 204");
  EXPECT_EQ(curl("", "/storage/dash"), "null 200");
  server.Close();
}

}  // namespace
}  // namespace torvane::hub::route::storage_test
