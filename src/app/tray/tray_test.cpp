/*
 * Drives a tray built over a headless host, which keeps the menu, tooltip and icon where a test
 * can read them. Page calls go in by method name with a JSON array of arguments, and the host's
 * state is read back afterwards. Activating a path of captions on the host plays the part of a
 * click, whose effects show on the window or among its recorded events. The fixture installs the
 * tray, marks the page ready and then readies the tray with an icon, so a test begins with the
 * fixed menu in place.
 */
#include "app/tray/tray.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/bridge/app.h"
#include "app/bridge/fixture_test.h"
#include "testing/wait.h"

namespace torvane::app::tray::tray_test {
namespace {

class TrayTest : public bridge::testutil::AppTest {
 protected:
  TrayTest()
      : host_(std::make_shared<HeadlessTrayHost>()),
        tray_(std::make_shared<Tray>(*app_, window_, host_)) {
    app_->SetTray(tray_);
    app_->SetPageReady();
    tray_->Ready("ICO-BYTES");
  }
  // Captions of the top level; "-" for a separator.
  std::vector<std::string> TopLevel() {
    std::vector<std::string> out;
    // An entry counts as a separator by having that key at all, whatever its value; another entry
    // without a string "text" makes get throw, which fails the test.
    for (const auto& e : host_->Menu())
      out.push_back(e.contains("separator") ? "-" : e["text"].get<std::string>());
    return out;
  }
  // The first argument of each onMenuItemClick event so far, in recorded order; other events are
  // skipped.
  std::vector<std::string> Clicks() {
    std::vector<std::string> out;
    for (const auto& e : window_->events())
      if (e["name"] == "onMenuItemClick") out.push_back(e["data"][0].get<std::string>());
    return out;
  }

  // Must stay declared before tray_: members are initialised in declaration order, and the tray is
  // handed this host.
  std::shared_ptr<HeadlessTrayHost> host_;
  std::shared_ptr<Tray> tray_;
};

TEST_F(TrayTest, FixedMenuShowsAndAsksToExit) {
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Show", "-", "Exit"}));
  EXPECT_EQ(host_->Menu()[0]["tooltip"], "Show");
  EXPECT_EQ(host_->tooltip(), "Tarnwell");
  EXPECT_EQ(host_->icon(), "ICO-BYTES");
  ASSERT_TRUE(host_->Activate({"Show"}));
  EXPECT_EQ(window_->shown(), 1);
  ASSERT_TRUE(host_->Activate({"Exit"}));
  // The exit request is an event that may be recorded after Activate returns, so it is polled for.
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& e : window_->events())
      if (e["name"] == "onExitApp") return true;
    return false;
  }));
}

// The page's tree by the tray's rules, built through the bound method as the page calls it.
TEST_F(TrayTest, PageMenuFollowsTheTreeRules) {
  // The outer array is the argument list, the inner one the tree. The first three entries must
  // leave no trace, children included.
  Call("UpdateTrayMenus", R"([[
    {"type": "item", "text": "Hidden", "hidden": true, "children": [
      {"type": "item", "text": "h1"}, {"type": "item", "text": "h2"}, {"type": "item", "text": "h3"}]},
    {"type": "group", "text": "Unknown", "children": [{"type": "item", "text": "u1"}]},
    {"type": "Item", "text": "WrongCase"},
    {"type": "item", "text": "Proxy", "children": [
      {"type": "item", "text": "Node A", "event": "node:a", "checked": true},
      {"type": "separator"},
      {"type": "item", "text": "Node B", "event": "node:b", "checkable": true}]},
    {"type": "item", "text": "Quiet", "tooltip": "tip"}
  ]])");
  // The separator among Proxy's children lands at the top level when it is made: after Proxy.
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Proxy", "-", "Quiet"}));
  Json proxy = host_->Menu()[0];
  // Two children, not three: with the separator moved out, Node B sits at index 1.
  ASSERT_EQ(proxy["children"].size(), 2u);
  EXPECT_EQ(proxy["children"][0]["checked"], true);
  EXPECT_EQ(proxy["children"][1]["checked"], false);  // checkable alone changes nothing
  EXPECT_EQ(host_->Menu()[2]["tooltip"], "tip");
  ASSERT_TRUE(host_->Activate({"Proxy", "Node B"}));
  ASSERT_TRUE(host_->Activate({"Quiet"}));  // an empty event is sent as the empty text
  ASSERT_TRUE(testing::Eventually([&] { return Clicks().size() == 2; }));
  auto clicks = Clicks();
  // Sorting makes the check independent of the order in which the two clicks arrive; the empty
  // text comes first.
  std::sort(clicks.begin(), clicks.end());
  EXPECT_EQ(clicks, (std::vector<std::string>{"", "node:b"}));
  EXPECT_FALSE(host_->Activate({"Show"}));  // the fixed entries are gone

  // An empty tree is a valid menu: it clears the entries and does not bring the fixed ones back.
  Call("UpdateTrayMenus", "[[]]");
  EXPECT_TRUE(host_->Menu().empty());
}

TEST_F(TrayTest, UpdateTrayChangesOnlyWhatIsGiven) {
  std::string ico = dir_.Path() + "/icon.ico";
  // The temporary stream closes at the end of this statement, so the bytes are on file before a
  // call reads them.
  std::ofstream(ico) << "NEW-ICON";
  Call("UpdateTray", R"([{"title": "Tarnwell - running"}])");
  EXPECT_EQ(window_->title(), "Tarnwell - running");
  EXPECT_EQ(host_->tooltip(), "Tarnwell");
  // An icon that cannot be read keeps the current one.
  Call("UpdateTray", R"([{"icon": "missing.ico"}])");
  EXPECT_EQ(host_->icon(), "ICO-BYTES");
  Call("UpdateTray", R"([{}])");
  EXPECT_EQ(host_->icon(), "ICO-BYTES");
  EXPECT_EQ(window_->title(), "Tarnwell - running");
  Call("UpdateTrayAndMenus", R"([{"icon": "icon.ico", "tooltip": "7890"},
                                 [{"type": "item", "text": "Only"}]])");
  EXPECT_EQ(host_->icon(), "NEW-ICON");
  EXPECT_EQ(host_->tooltip(), "7890");
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Only"}));
}

// Malformed or hostile trees are refused whole and leave the menu as it was.
TEST_F(TrayTest, BadTreesLeaveTheMenu) {
  std::string deep = "{\"type\": \"item\", \"text\": \"x\"}";
  // Wraps the leaf 40 times, giving 41 nested items.
  for (int i = 0; i < 40; i++)
    deep = "{\"type\": \"item\", \"text\": \"x\", \"children\": [" + deep + "]}";
  std::string wide = "[";
  // The bound is inclusive, so this makes kMaxMenuNodes + 1 items, one over the limit.
  for (size_t i = 0; i <= kMaxMenuNodes; i++)
    wide += std::string(i ? "," : "") + "{\"type\": \"item\"}";
  wide += "]";
  // In order: a type that is no string, an entry that is no object, a tree that is no array, too
  // deep, too wide, and a "checked" that is no boolean.
  for (const std::string& bad : {std::string("[{\"type\": 5}]"), std::string("[\"item\"]"),
                                 std::string("{\"type\": \"item\"}"), "[" + deep + "]", wide,
                                 std::string("[{\"type\": \"item\", \"checked\": \"yes\"}]")}) {
    Call("UpdateTrayMenus", "[" + bad + "]");
    EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Show", "-", "Exit"})) << bad.substr(0, 80);
  }
  // A null "children" is accepted, unlike the wrong types above.
  auto ok = ParseMenuItems(*ParseJson("[{\"type\": \"item\", \"children\": null}]"));
  EXPECT_TRUE(ok.ok());
}

}  // namespace
}  // namespace torvane::app::tray::tray_test
