#pragma once
// Shared pieces of the shell's tests: an App over a headless window with its base folder in a
// scratch folder, and a call helper that takes the arguments as JSON text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/bridge/app.h"
#include "app/bridge/paths.h"
#include "testing/temp_dir.h"

namespace torvane::app::bridge::testutil {

class AppTest : public ::testing::Test {
 protected:
  AppTest() : dir_("app"), window_(std::make_shared<HeadlessWindow>()) {
    InitEnv(dir_.Path());
    Env().AppName = "tarnwell";
    app_ = std::make_unique<App>(window_);
  }

  // Calls a method with its arguments written as a JSON array text; fails the test on an error.
  Json Call(const std::string& method, const std::string& args = "[]") {
    auto parsed = ParseJson(args);
    EXPECT_TRUE(parsed.ok()) << args;
    auto r = app_->Call(method, *parsed);
    EXPECT_TRUE(r.ok()) << method << ": " << r.error().Text();
    return r.ok() ? *r : Json();
  }
  // The error of a call that must fail.
  std::string CallError(const std::string& method, const std::string& args) {
    auto r = app_->Call(method, *ParseJson(args));
    EXPECT_FALSE(r.ok()) << method << " " << args;
    return r.ok() ? "" : r.error().Text();
  }
  // {"flag": ..., "data": ...} of a FlagResult method, as "true:data" or "false:data".
  std::string Flag(const std::string& method, const std::string& args) {
    Json r = Call(method, args);
    std::string data = r["data"].is_string() ? r["data"].get<std::string>() : r["data"].dump();
    return std::string(r["flag"].get<bool>() ? "true:" : "false:") + data;
  }

  // Writes a file below the scratch folder, making its folders first; its path.
  std::string Put(const std::string& name, const std::string& content) {
    std::string path = dir_ / name;
    EXPECT_TRUE(MakeDirAll(path.substr(0, path.rfind('/')), 0755).ok());
    return dir_.Write(name, content);
  }

  torvane::testing::TempDir dir_;
  std::shared_ptr<HeadlessWindow> window_;
  std::unique_ptr<App> app_;
};

// The argument list of one text (for methods that take one path).
inline std::string J(const std::string& s) { return "[" + Json(s).dump() + "]"; }

}  // namespace torvane::app::bridge::testutil
