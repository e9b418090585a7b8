#pragma once
// The tray icon's content and menu, apart from the toolkit that draws them. The page describes
// the icon (`TrayContent`) and a tree of menu nodes (`MenuItem`); `BuildMenu` turns the tree
// into the entries the tray draws, by the tray's rules (hidden nodes and unknown types drop
// with their children; a separator always lands at the end of the top-level menu). `Tray` is
// the application's tray: the fixed menu at start, the page's updates, the clicks back as
// "onMenuItemClick". A `TrayHost` draws it: AppIndicator on the desktop, `HeadlessTrayHost`
// where no tray host exists.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge/window.h"
#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"

namespace torvane::app::bridge {
class App;
}

namespace torvane::app::tray {

struct TrayContent {
  std::string Icon;     // page path of an ICO file; empty: keep
  std::string Title;    // the main window's title; empty: keep
  std::string Tooltip;  // empty: keep
  static Result<TrayContent> FromJson(const Json& j);
};

struct MenuItem {
  std::string Type;  // "item", "separator"; anything else is ignored
  std::string Text;
  std::string Tooltip;
  std::string Event;
  std::vector<MenuItem> Children;
  bool Hidden = false;
  bool Checked = false;
  bool Checkable = false;
  static Result<MenuItem> FromJson(const Json& j);
};

// A tree deeper or larger than this is refused as a whole (the page's menus are a few dozen
// entries; the bound keeps a hostile tree from exhausting the stack or the menu).
inline constexpr int kMaxMenuDepth = 16;
inline constexpr size_t kMaxMenuNodes = 4096;
Result<std::vector<MenuItem>> ParseMenuItems(const Json& j);

// One drawn entry.
struct MenuEntry {
  enum class Kind { kItem, kSeparator } kind = Kind::kItem;
  std::string text;
  std::string tooltip;
  bool checked = false;
  std::function<void()> activate;  // items only
  std::vector<MenuEntry> children;
};

// The entries for the page's tree; `click(event)` is what an item's activation runs.
std::vector<MenuEntry> BuildMenu(const std::vector<MenuItem>& items,
                                 const std::function<void(const std::string&)>& click);

// What the tray asks of the toolkit. Calls may come from any thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual void SetIcon(const std::string& ico_bytes) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void SetMenu(std::vector<MenuEntry> entries) = 0;
  virtual void Start() {}
  virtual void Stop() {}
  // Whether an icon appears on the desktop.
  virtual bool Shown() const { return true; }
};

// Keeps what it was given, for a desktop without a tray host and for tests. `Activate` runs an
// entry as a click would, by its path of captions ("Proxy", "Node A").
class HeadlessTrayHost : public TrayHost {
 public:
  void SetIcon(const std::string& ico_bytes) override;
  void SetTooltip(const std::string& text) override;
  void SetMenu(std::vector<MenuEntry> entries) override;
  void Start() override;
  void Stop() override;
  // No icon appears anywhere.
  bool Shown() const override { return false; }

  std::string icon() const;
  std::string tooltip() const;
  bool running() const;
  // The menu as JSON: [{"text", "tooltip", "checked", "children"} or {"separator": true}].
  Json Menu() const;
  bool Activate(const std::vector<std::string>& path) const;

 private:
  mutable std::mutex mu_;
  std::string icon_;
  std::string tooltip_;
  bool running_ = false;
  std::vector<MenuEntry> entries_;
};

class Tray : public bridge::TrayControl, public std::enable_shared_from_this<Tray> {
 public:
  Tray(bridge::App& app, std::shared_ptr<bridge::Window> window, std::shared_ptr<TrayHost> host);
  // The icon from the executable's bytes, the product name as tooltip, the fixed menu.
  void Ready(const std::string& icon_bytes);
  void Update(const Json& content) override;
  void SetMenus(const Json& items) override;
  bool Shown() const override { return host_->Shown(); }
  TrayHost& host() { return *host_; }

 private:
  bridge::App& app_;
  std::shared_ptr<bridge::Window> window_;
  std::shared_ptr<TrayHost> host_;
};

}  // namespace torvane::app::tray
