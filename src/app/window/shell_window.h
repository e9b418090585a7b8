#pragma once
// The desktop window: a frameless GTK 3 window hosting a WebKitGTK web view that shows the page
// from the app scheme, binds `App` to it and carries events both ways. The toolkit's headers
// stay in the .cpp files of this folder.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/bridge/window.h"

namespace torvane::app::bridge {
class App;
}

namespace torvane::app::window {

struct WindowOptions {
  std::string page_dir;  // the folder the app scheme serves; empty: the page carried inside
  std::string title = "Tarnwell";
  bool inspector = false;  // the web inspector (debug builds or an explicit switch)
};

struct WindowCallbacks {
  std::function<void()> on_startup;       // the window exists and its page is loading; no
                                          // call of the page is answered before it returns
  std::function<bool()> on_before_close;  // true refuses the close
};

// Initialises the toolkit; false when there is no display to open.
bool InitToolkit(int* argc, char*** argv);
// Runs fn on the toolkit's main thread, after what was queued before it.
void OnMainThread(std::function<void()> fn);

class ShellWindow : public bridge::Window {
 public:
  explicit ShellWindow(WindowOptions options);
  ~ShellWindow() override;
  void SetApp(bridge::App* app);
  void SetCallbacks(WindowCallbacks callbacks);
  // Builds the window, loads the page and runs the main loop until the window has closed.
  int Run();

  void ShowMainWindow() override;
  void ShowDialog(std::string_view title, std::string_view message, std::string_view kind) override;
  void EmitToPage(std::string_view name, const Json& values) override;
  void SetTitle(std::string_view title) override;
  void Quit() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvane::app::window
