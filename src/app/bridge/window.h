#pragma once
// What the application object asks of the window shell. The GTK window implements it for the
// desktop; `HeadlessWindow` stands in where there is no window (the test driver, unit tests)
// and records what was asked of it.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/encoding/json.h"

namespace torvane::app::bridge {

class Window {
 public:
  virtual ~Window() = default;
  // Shows the application, un-minimises the main window and shows it.
  virtual void ShowMainWindow() = 0;
  // A message dialog; the kind text is passed unchanged, the button pressed is dropped.
  virtual void ShowDialog(std::string_view title, std::string_view message,
                          std::string_view kind) = 0;
  // Sends a named event with its payload (a JSON array) to the page.
  virtual void EmitToPage(std::string_view name, const Json& values) = 0;
  // The main window's title.
  virtual void SetTitle(std::string_view title) = 0;
  // Asks the window to close; the window's own close rule (`Env().PreventExit`) still holds.
  virtual void Quit() = 0;
};

// What the application object asks of the tray icon: the page's description of the icon
// ({"icon", "title", "tooltip"}) and of its menu (a list of menu nodes), as the page sent them.
class TrayControl {
 public:
  virtual ~TrayControl() = default;
  virtual void Update(const Json& content) = 0;
  virtual void SetMenus(const Json& items) = 0;
  // Whether the desktop shows the icon, so that a hidden window can be brought back from it.
  virtual bool Shown() const { return true; }
};

class HeadlessWindow : public Window {
 public:
  using Sink = std::function<void(std::string_view name, const Json& values)>;
  // Every event for the page goes to `sink` when one is given, else it is recorded.
  explicit HeadlessWindow(Sink sink = {}) : sink_(std::move(sink)) {}

  void ShowMainWindow() override;
  void ShowDialog(std::string_view title, std::string_view message, std::string_view kind) override;
  void EmitToPage(std::string_view name, const Json& values) override;
  void SetTitle(std::string_view title) override;
  void Quit() override;

  int shown() const;
  std::string title() const;
  int quits() const;
  std::vector<std::string> dialogs() const;  // "title|message|kind"
  // The events sent to the page so far (without a sink), each as {"name": ..., "data": [...]}.
  std::vector<Json> events() const;

 private:
  Sink sink_;
  mutable std::mutex mu_;
  int shown_ = 0;
  int quits_ = 0;
  std::string title_;
  std::vector<std::string> dialogs_;
  std::vector<Json> events_;
};

}  // namespace torvane::app::bridge
