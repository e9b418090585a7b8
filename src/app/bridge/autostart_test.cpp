/*
 * Tests switching autostart on and off through the bridge's method calls, and the desktop entry
 * that this writes. The fixture points XDG_CONFIG_HOME into the test's own folder, so the user's
 * real autostart folder is not touched, and restores it afterwards. The cases cover the normal
 * cycle, the quoting of the Exec line with its refusals, and the error text when the entry cannot
 * be saved.
 */
#include "app/utils/autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/bridge/fixture_test.h"
#include "testing/command.h"

namespace torvane::app::bridge::autostart_test {
namespace {

class AutoStartTest : public testutil::AppTest {
 protected:
  AutoStartTest() {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the setenv below may invalidate the pointer. `had_` keeps an unset
    // variable apart from one set to an empty text, so that the destructor can restore either.
    saved_ = old ? old : "";
    had_ = old != nullptr;
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  ~AutoStartTest() override {
    if (had_)
      setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(AutoStartTest, EnableDisableAndTheEntryIsValid) {
  std::string entry = dir_ / "config/autostart/vpn.for.tarnwell.desktop";
  EXPECT_EQ(Call("IsAutoStartEnabled"), false);
  std::string err = CallError("DisableAutoStart", "[]");
  EXPECT_EQ(err, "remove " + entry + ": no such file or directory");
  EXPECT_EQ(Call("EnableAutoStart"), nullptr);
  // Enabling twice must succeed and leave the entry in place.
  EXPECT_EQ(Call("EnableAutoStart"), nullptr);
  EXPECT_EQ(Call("IsAutoStartEnabled"), true);
  std::string text = dir_.Read("config/autostart/vpn.for.tarnwell.desktop");
  EXPECT_NE(text.find("Exec=" + dir_.Path() + "/tarnwell tasksch\n"), std::string::npos) << text;
  // The validator is an optional tool; without it this check is left out and the test still
  // passes.
  if (torvane::testing::Run("command -v desktop-file-validate >/dev/null").status == 0) {
    EXPECT_EQ(torvane::testing::Run("desktop-file-validate " + entry + " 2>&1").status, 0)
        << torvane::testing::RunOutput("desktop-file-validate " + entry + " 2>&1");
  }
  EXPECT_EQ(Call("DisableAutoStart"), nullptr);
  EXPECT_EQ(Call("IsAutoStartEnabled"), false);
  // Anything under the entry's name counts.
  Put("config/autostart/vpn.for.tarnwell.desktop", "not an entry");
  EXPECT_EQ(Call("IsAutoStartEnabled"), true);
}

TEST_F(AutoStartTest, ExecLineQuotingAndRefusals) {
  // Special characters are escaped twice, once for the quoted argument and once for the entry's
  // string value: "$" becomes "\$" and then "\\$", and one backslash ends up as four. A percent
  // sign is doubled because a single one starts a field code.
  struct Case {
    std::vector<std::string> cmd;
    std::string want;
  } cases[] = {
      {{"/opt/t/tarnwell", "tasksch"}, "/opt/t/tarnwell tasksch"},
      {{"/opt/my apps/t", "tasksch"}, "\"/opt/my apps/t\" tasksch"},
      {{"/opt/a$b\"c/t"}, "\"/opt/a\\\\$b\\\\\"c/t\""},
      {{"/opt/100%/t"}, "/opt/100%%/t"},
      {{"/opt/back\\slash"}, "\"/opt/back\\\\\\\\slash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(*autostart::DesktopExecLine(c.cmd), c.want) << c.cmd[0];
  // A line break would let the path add a key line of its own to the entry, so it must be refused.
  EXPECT_FALSE(autostart::DesktopExecLine({"/opt/evil\nExec=rm"}).ok());
  // A folder with spaces and quotes still gives a valid entry.
  Env().BasePath = dir_ / "my \"apps\" $dir";
  EXPECT_EQ(Call("EnableAutoStart"), nullptr);
  std::string entry = dir_ / "config/autostart/vpn.for.tarnwell.desktop";
  if (torvane::testing::Run("command -v desktop-file-validate >/dev/null").status == 0)
    EXPECT_EQ(torvane::testing::Run("desktop-file-validate '" + entry + "'").status, 0);
  Env().BasePath = dir_ / "bad\x01name";
  EXPECT_NE(CallError("EnableAutoStart", "[]").find("control character"), std::string::npos);
}

TEST_F(AutoStartTest, AnEntryThatCannotBeSavedGivesTheShortcutError) {
  // A folder in the entry's place: the rename over it fails (EISDIR) for root too.
  mkdir((dir_ / "config").c_str(), 0755);
  mkdir((dir_ / "config/autostart").c_str(), 0755);
  Put("config/autostart/vpn.for.tarnwell.desktop/inside", "x");
  std::string err = CallError("EnableAutoStart", "[]");
  // 0x15 is 21, the value of EISDIR on Linux.
  EXPECT_EQ(err, "autostart: cannot create shortcut '" + dir_.Path() +
                     "/config/autostart/vpn.for.tarnwell.desktop' error code: 0x00000015");
}

}  // namespace
}  // namespace torvane::app::bridge::autostart_test
