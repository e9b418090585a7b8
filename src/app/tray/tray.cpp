/*
 * Turns the page's JSON for the tray icon and its menu into what a tray host shows, and sends
 * clicks back to the application. Menu JSON is first parsed and bounded into MenuItem trees, then
 * built into entries whose callbacks carry their own copies of what they need, and finally handed
 * to the host as a whole. Input that fails to parse is logged and changes nothing. The headless
 * host keeps its state under one mutex, so it can be read and clicked from other threads.
 */
#include "app/tray/tray.h"

#include <fstream>
#include <iterator>

#include "app/bridge/app.h"
#include "app/bridge/applog.h"
#include "app/bridge/paths.h"

namespace torvane::app::tray {

namespace {

// A missing or null field counts as empty text; only a value of another type is an error, and the
// message names the key.
Result<std::string> TextField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error::New(std::string("menu field ") + key + " must be a text");
  return it->get<std::string>();
}

// Follows the same rule as TextField, with false for a missing or null field. Numbers and texts
// such as "true" are refused, not converted.
Result<bool> BoolField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Error::New(std::string("menu field ") + key + " must be a boolean");
  return it->get<bool>();
}

// Declared ahead because ParseList and ParseNode call each other, one level of children at a time.
Result<MenuItem> ParseNode(const Json& j, int depth, size_t* count);

Result<std::vector<MenuItem>> ParseList(const Json& j, int depth, size_t* count) {
  std::vector<MenuItem> out;
  // Null means an empty list and returns before the depth check, so "children": null is accepted
  // at any level.
  if (j.is_null()) return out;
  if (!j.is_array()) return Error::New("a menu is a list of items");
  // The outermost list has depth 0 and each "children" adds one, so with a limit of 16 a list at
  // depth 17 is refused. The check precedes the recursion, which bounds the stack used.
  if (depth > kMaxMenuDepth) return Error::New("menu nested too deeply");
  for (const auto& node : j) {
    // The counter is shared by the whole tree and raised before the node is parsed, so the 4096th
    // node passes and the 4097th fails wherever it sits.
    if (++*count > kMaxMenuNodes) return Error::New("menu has too many items");
    auto item = ParseNode(node, depth, count);
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
  return out;
}

Result<MenuItem> ParseNode(const Json& j, int depth, size_t* count) {
  if (!j.is_object()) return Error::New("a menu item is an object");
  MenuItem m;
  // Each key is paired with the member it fills, so a new text field needs only another pair. The
  // first bad field ends the parse and the partly filled item is discarded.
  for (auto [key, dst] : {std::pair{"type", &m.Type}, std::pair{"text", &m.Text},
                          std::pair{"tooltip", &m.Tooltip}, std::pair{"event", &m.Event}}) {
    auto v = TextField(j, key);
    if (!v) return v.error();
    *dst = std::move(*v);
  }
  for (auto [key, dst] : {std::pair{"hidden", &m.Hidden}, std::pair{"checked", &m.Checked},
                          std::pair{"checkable", &m.Checkable}}) {
    auto v = BoolField(j, key);
    if (!v) return v.error();
    *dst = *v;
  }
  if (auto it = j.find("children"); it != j.end()) {
    auto children = ParseList(*it, depth + 1, count);
    if (!children) return children.error();
    m.Children = std::move(*children);
  }
  return m;
}

// Adds one node to `parent`, or to `top` when `parent` is null. `top` is passed down through every
// level because separators go there however deep they stand.
void Create(const MenuItem& node, std::vector<MenuEntry>& top, std::vector<MenuEntry>* parent,
            const std::function<void(const std::string&)>& click) {
  // Returning here drops the children too, since they are only visited from their parent.
  if (node.Hidden) return;
  if (node.Type == "item") {
    MenuEntry e;
    e.text = node.Text;
    e.tooltip = node.Tooltip;
    e.checked = node.Checked;
    // Both the callback and the event text are captured by value: the entry goes on living in the
    // host after the parsed tree is gone.
    e.activate = [click, event = node.Event] { click(event); };
    std::vector<MenuEntry>& into = parent ? *parent : top;
    into.push_back(std::move(e));
    // Children go below this entry; `into` may grow while they are made (a separator among
    // them lands at the top level), so the entry is found again by its index.
    size_t index = into.size() - 1;
    // Children are collected in a list of their own and attached at the end, so no reference into
    // a growing vector is held during the recursion.
    std::vector<MenuEntry> children;
    for (const auto& child : node.Children) Create(child, top, &children, click);
    // A top-level separator added by a child shifts nothing before this entry's index.
    std::vector<MenuEntry>& again = parent ? *parent : top;
    again[index].children = std::move(children);
  } else if (node.Type == "separator") {
    MenuEntry sep;
    sep.kind = MenuEntry::Kind::kSeparator;
    // For an item A with children B and a separator, followed by C, the top level becomes A,
    // separator, C, and A keeps only B.
    top.push_back(std::move(sep));
  }
}

// Recurses through the children, so an item without any still has an empty "children" array. It
// takes no lock; Menu holds the mutex around the call.
Json EntriesJson(const std::vector<MenuEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    if (e.kind == MenuEntry::Kind::kSeparator) {
      out.push_back(Json{{"separator", true}});
      continue;
    }
    out.push_back(Json{{"text", e.text},
                       {"tooltip", e.tooltip},
                       {"checked", e.checked},
                       {"children", EntriesJson(e.children)}});
  }
  return out;
}

}  // namespace

Result<TrayContent> TrayContent::FromJson(const Json& j) {
  TrayContent c;
  // Null gives content with all fields empty, which Update treats as nothing to change.
  if (j.is_null()) return c;
  if (!j.is_object()) return Error::New("tray content is an object");
  for (auto [key, dst] : {std::pair{"icon", &c.Icon}, std::pair{"title", &c.Title},
                          std::pair{"tooltip", &c.Tooltip}}) {
    auto v = TextField(j, key);
    if (!v) return v.error();
    *dst = std::move(*v);
  }
  return c;
}

Result<MenuItem> MenuItem::FromJson(const Json& j) {
  // Starts at 1 because ParseList counts only the nodes it reads from a list, and this root is not
  // in one.
  size_t count = 1;
  return ParseNode(j, 0, &count);
}

Result<std::vector<MenuItem>> ParseMenuItems(const Json& j) {
  // Starts at 0, as ParseList counts each top-level node itself.
  size_t count = 0;
  return ParseList(j, 0, &count);
}

std::vector<MenuEntry> BuildMenu(const std::vector<MenuItem>& items,
                                 const std::function<void(const std::string&)>& click) {
  std::vector<MenuEntry> top;
  for (const auto& item : items) Create(item, top, nullptr, click);
  return top;
}

void HeadlessTrayHost::SetIcon(const std::string& ico_bytes) {
  std::lock_guard lock(mu_);
  icon_ = ico_bytes;
}

void HeadlessTrayHost::SetTooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
}

void HeadlessTrayHost::SetMenu(std::vector<MenuEntry> entries) {
  std::lock_guard lock(mu_);
  entries_ = std::move(entries);
}

void HeadlessTrayHost::Start() {
  std::lock_guard lock(mu_);
  running_ = true;
}

void HeadlessTrayHost::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
}

std::string HeadlessTrayHost::icon() const {
  // The getters return copies made under the lock, so the caller can use the value while another
  // thread replaces it.
  std::lock_guard lock(mu_);
  return icon_;
}

std::string HeadlessTrayHost::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

bool HeadlessTrayHost::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

Json HeadlessTrayHost::Menu() const {
  std::lock_guard lock(mu_);
  return EntriesJson(entries_);
}

// Follows the captions down one level at a time. Separators are passed over, and of several items
// with the same caption the first is taken. The result is false when a caption is not found, the
// path is empty or the entry has no action.
bool HeadlessTrayHost::Activate(const std::vector<std::string>& path) const {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    const std::vector<MenuEntry>* level = &entries_;
    const MenuEntry* found = nullptr;
    for (const auto& caption : path) {
      // Cleared for each caption, or a miss at this level would be hidden by the match from the
      // level above.
      found = nullptr;
      for (const auto& e : *level)
        if (e.kind == MenuEntry::Kind::kItem && e.text == caption) {
          found = &e;
          break;
        }
      if (!found) return false;
      level = &found->children;
    }
    if (!found || !found->activate) return false;
    // The function is copied because `found` points into entries_, which another thread may
    // replace once the lock is released.
    fn = found->activate;
  }
  // Runs after the lock is released, so the action may call back into this host, for instance to
  // set a new menu, without deadlocking on the mutex.
  fn();
  return true;
}

// Only a reference to the application is kept, so it must outlive this object and also the menu
// callbacks held by the host, which is shared and may live longer.
Tray::Tray(bridge::App& app, std::shared_ptr<bridge::Window> window, std::shared_ptr<TrayHost> host)
    : app_(app), window_(std::move(window)), host_(std::move(host)) {}

void Tray::Ready(const std::string& icon_bytes) {
  // Empty bytes leave the host's icon as it was.
  if (!icon_bytes.empty()) host_->SetIcon(icon_bytes);
  host_->SetTooltip(bridge::Env().AppDisplayName);
  // The three entries start as items, so only the middle one needs its kind changed.
  std::vector<MenuEntry> fixed(3);
  fixed[0].text = fixed[0].tooltip = "Show";
  // Captures the application, not `this`, so the entry does not depend on the Tray still existing.
  fixed[0].activate = [&app = app_] { app.ShowMainWindow(); };
  fixed[1].kind = MenuEntry::Kind::kSeparator;
  fixed[2].text = fixed[2].tooltip = "Exit";
  fixed[2].activate = [&app = app_] { app.RequestExitApp(); };
  host_->SetMenu(std::move(fixed));
}

// All fields are parsed before the first one is applied, so a badly typed tooltip also keeps the
// icon and title from changing.
void Tray::Update(const Json& content) {
  auto c = TrayContent::FromJson(content);
  if (!c) {
    bridge::LogWithFallback(bridge::kLogWarn, "tray content refused",
                            {{"error", c.error().Text()}});
    return;
  }
  if (!c->Icon.empty()) {
    // A file that cannot be read leaves the icon as it is, without a message.
    std::ifstream in(bridge::ResolvePath(c->Icon), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without the end-of-file bit, so it does not get in here. The
    // iterators read from the buffer directly and leave the stream's state good after a full read.
    if (in.good() || in.eof()) {
      // An empty file opens and reads without error, so it needs this check to keep the current
      // icon.
      if (!bytes.empty()) host_->SetIcon(bytes);
    }
  }
  // The title belongs to the window, which may be null; the icon and tooltip belong to the host.
  if (!c->Title.empty() && window_) window_->SetTitle(c->Title);
  if (!c->Tooltip.empty()) host_->SetTooltip(c->Tooltip);
}

void Tray::SetMenus(const Json& items) {
  // A single bad node refuses the whole list, and the host keeps the menu it had.
  auto parsed = ParseMenuItems(items);
  if (!parsed) {
    bridge::LogWithFallback(bridge::kLogWarn, "tray menu refused",
                            {{"error", parsed.error().Text()}});
    return;
  }
  // Replaces the whole menu, including the fixed entries from Ready. A click emits the item's
  // event text as the only element of the argument array, so the event "open" arrives as ["open"].
  host_->SetMenu(BuildMenu(*parsed, [&app = app_](const std::string& event) {
    app.EmitAsync("onMenuItemClick", Json::array({event}));
  }));
}

}  // namespace torvane::app::tray
