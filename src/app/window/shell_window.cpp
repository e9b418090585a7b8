#include "app/window/shell_window.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "app/bridge/app.h"
#include "app/bridge/applog.h"
#include "app/shell/page.h"
#include "core/common/encoding/json.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"

namespace torvane::app::window {

namespace {

constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1080;
constexpr int kDefaultWidth = 1024;
constexpr int kDefaultHeight = 720;

gboolean RunQueued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  bridge::RecoverBoundary("window.main_thread", *fn);
  delete fn;
  return G_SOURCE_REMOVE;
}

std::string ReplyText(const Result<Json>& r) {
  if (r) return DumpJson(Json{{"result", *r}}, false);
  return DumpJson(Json{{"error", r.error().Text()}}, false);
}

// Holds a pending reply to the page and the script context it answers in.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void Answer(const std::string& text) {
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// The answer of a file chooser: the chosen file's path, or "" when the user cancelled.
void OnFileChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingReply>> pending(
      static_cast<std::shared_ptr<PendingReply>*>(data));
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  (*pending)->Answer(ReplyText(Json(path)));
  g_object_unref(dialog);
}

// A file chooser over the window; the page's call waits for the user without holding the
// main loop (the answer comes from the chooser's response).
void OpenFileDialog(GtkWindow* parent, std::shared_ptr<PendingReply> pending, const Json& args) {
  std::string title = !args.empty() && args[0].is_string() && !args[0].get<std::string>().empty()
                          ? args[0].get<std::string>()
                          : "Choose a file";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(OnFileChosen),
                   new std::shared_ptr<PendingReply>(std::move(pending)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool OpenInBrowser(const std::string& uri) {
  GError* err = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
  if (!ok) {
    bridge::LogWithFallback(bridge::kLogWarn, "cannot open the link in the browser",
                            {{"uri", uri}, {"error", err ? err->message : ""}});
    if (err) g_error_free(err);
  }
  return ok;
}

}  // namespace

bool InitToolkit(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

void OnMainThread(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new std::function<void()>(std::move(fn)), nullptr);
}

struct ShellWindow::Impl {
  WindowOptions options;
  WindowCallbacks callbacks;
  bridge::App* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The last button press in the view: a drag of the frameless window starts from it.
  int press_button = 0;
  int press_x = 0, press_y = 0;
  guint32 press_time = 0;
  bool notify_ready = false;
  std::atomic<bool> closed{false};
  // Events for the page wait here for the next turn of the main loop and go in one script, so
  // that a burst (a log stream, a program's output) costs one evaluation, not one per event.
  std::mutex events_mu;
  std::string events_script;
  bool events_flush_queued = false;

  void FlushEvents();

  void Build();
  void Present();
  Result<Json> Runtime(const std::string& method, const Json& args);
  void OnMessage(JSCValue* message, WebKitScriptMessageReply* reply);
  void ServeAsset(WebKitURISchemeRequest* request);
  gboolean DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
};

namespace {

void OnScheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<ShellWindow::Impl*>(self)->ServeAsset(request);
}

gboolean OnMessageSignal(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<ShellWindow::Impl*>(self)->OnMessage(message, reply);
  return TRUE;
}

gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                  gpointer self) {
  return static_cast<ShellWindow::Impl*>(self)->DecidePolicy(decision, type);
}

// New windows are never opened: a page of another origin must not get a view with the binding.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* impl = static_cast<ShellWindow::Impl*>(self);
  bool refuse = false;
  // A failure inside the callback allows the close.
  bridge::RecoverBoundary("window.on_before_close", [&] {
    if (impl->callbacks.on_before_close) refuse = impl->callbacks.on_before_close();
  });
  return refuse ? TRUE : FALSE;
}

// The window is not resizable by the user, and window managers refuse to maximise a window
// that is not: it becomes resizable while maximised (still bounded by the maximum size
// hint) and fixed again once it is back to normal.
constexpr char kNormalSizeKey[] = "tarnwell-normal-size";

void Maximise(GtkWindow* w) {
  // The size to come back to: fixing the window's size again on the state change alone would
  // fix it at whatever size it had when the window manager's state event came, which may still
  // be the maximised one (the size change can arrive after it).
  if (!gtk_window_is_maximized(w)) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    g_object_set_data(G_OBJECT(w), kNormalSizeKey,
                      GINT_TO_POINTER((std::clamp(width, 1, kMaxWidth) << 16) |
                                      std::clamp(height, 1, kMaxHeight)));
  }
  gtk_window_set_resizable(w, TRUE);
  // GTK sends its new size hints with the next layout, after the maximise request: the window
  // manager would still see a fixed size and refuse. The hints go out first here.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
    GdkGeometry geometry{};
    geometry.max_width = kMaxWidth;
    geometry.max_height = kMaxHeight;
    gdk_window_set_geometry_hints(gdk, &geometry, GDK_HINT_MAX_SIZE);
  }
  gtk_window_maximize(w);
}

gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) &&
      !(event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
    GtkWindow* w = GTK_WINDOW(widget);
    gtk_window_set_resizable(w, FALSE);
    if (int packed = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kNormalSizeKey)); packed > 0)
      gtk_window_resize(w, packed >> 16, packed & 0xffff);
  }
  return FALSE;
}

void OnDestroy(GtkWidget*, gpointer self) {
  auto* impl = static_cast<ShellWindow::Impl*>(self);
  impl->closed.store(true);
  impl->view = nullptr;
  impl->window = nullptr;
  gtk_main_quit();
}

gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* impl = static_cast<ShellWindow::Impl*>(self);
  impl->press_button = static_cast<int>(e->button);
  impl->press_x = static_cast<int>(e->x_root);
  impl->press_y = static_cast<int>(e->y_root);
  impl->press_time = e->time;
  return FALSE;
}

GtkMessageType DialogType(std::string_view kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  if (kind == "question") return GTK_MESSAGE_QUESTION;
  return GTK_MESSAGE_INFO;
}

}  // namespace

void ShellWindow::Impl::Build() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GdkGeometry geometry{};
  geometry.max_width = kMaxWidth;
  geometry.max_height = kMaxHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MAX_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // A transparent background where the screen composites; the page paints its own.
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
      rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(shell::kAppScheme).c_str(), OnScheme,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(shell::kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      std::string(shell::BindingScript()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::tarnwell",
                   G_CALLBACK(OnMessageSignal), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarnwell",
                                                                         nullptr);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The page is flat controls and one canvas: drawn without accelerated compositing its frames
  // come at once, where the compositor's (in software, without a GPU) held the page's second
  // frame back by up to seconds after the first paint at launch.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options.inspector);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.inspector);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnPolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnPress), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), nullptr);
}

void ShellWindow::Impl::Present() {
  if (!window) return;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void ShellWindow::Impl::ServeAsset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto fail = [request](const std::string& text) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  };
  if (!uri || !shell::IsAppOrigin(uri) || !path) return fail("not found");
  gchar* data = nullptr;
  gsize size = 0;
  GInputStream* stream = nullptr;
  std::string name;
  if (options.page_dir.empty()) {
    // The page the executable carries: its bytes live as long as the process.
    const EmbeddedFile* f = shell::ResolveEmbeddedAsset(path);
    if (!f) return fail("not found");
    name = f->path;
    size = f->size;
    stream = g_memory_input_stream_new_from_data(f->data, static_cast<gssize>(size), nullptr);
  } else {
    auto file = shell::ResolveAssetPath(options.page_dir, path);
    if (!file) return fail(file.error().Text());
    if (!g_file_get_contents(file->c_str(), &data, &size, nullptr)) return fail("not readable");
    name = *file;
    stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  }
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(shell::MimeTypeFor(name)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Cache-Control",
                               std::string(shell::CacheControlFor(path)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean ShellWindow::Impl::DecidePolicy(WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string target = req ? webkit_uri_request_get_uri(req) : "";
  switch (shell::JudgeNavigation(target)) {
    case shell::Navigation::kAllow: webkit_policy_decision_use(decision); return TRUE;
    case shell::Navigation::kOpenInBrowser:
      // Only a link the user followed goes to the browser; a script's redirect is dropped.
      if (webkit_navigation_action_is_user_gesture(action)) OpenInBrowser(target);
      break;
    case shell::Navigation::kDrop: break;
  }
  bridge::LogWithFallback(bridge::kLogWarn, "navigation refused", {{"uri", target}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void ShellWindow::Impl::OnMessage(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // The binding answers only the page of the app's own origin.
  const char* current = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!current || !shell::IsAppOrigin(current) || !app) {
    pending->Answer(DumpJson(Json{{"error", "not allowed"}}, false));
    return;
  }
  Json msg;
  if (jsc_value_is_object(message)) {
    gchar* text = jsc_value_to_json(message, 0);
    auto parsed = text ? ParseJson(text) : Result<Json>(Error::New("empty message"));
    g_free(text);
    if (parsed) msg = std::move(*parsed);
  }
  if (!msg.is_object() || !msg.value("kind", Json()).is_string() ||
      !msg.value("method", Json()).is_string() || !msg.value("args", Json()).is_string()) {
    pending->Answer(DumpJson(Json{{"error", "malformed call"}}, false));
    return;
  }
  std::string kind = msg["kind"].get<std::string>();
  std::string method = msg["method"].get<std::string>();
  auto args = ParseJson(msg["args"].get<std::string>());
  if (!args || !args->is_array()) {
    pending->Answer(DumpJson(Json{{"error", "arguments must be a list"}}, false));
    return;
  }
  if (kind == "emit") {
    app->OnPageEvent(method, *args);
    pending->Answer(DumpJson(Json{{"result", nullptr}}, false));
  } else if (kind == "runtime" && method == "OpenFileDialog") {
    OpenFileDialog(GTK_WINDOW(window), std::move(pending), *args);
  } else if (kind == "runtime") {
    pending->Answer(ReplyText(Runtime(method, *args)));
  } else if (kind == "call") {
    // Methods run on a task; the answer comes back on the main thread. The reply and its
    // context are WebKit's and JavaScriptCore's objects, which may only be let go there: the
    // task hands its reference over instead of dropping it when it ends (dropped on the worker
    // after the main thread had answered, it was the last one and freed them on the worker).
    bridge::App* target = app;
    StartTask("page-call",
              [target, pending = std::move(pending), method, args = std::move(*args)]() mutable {
                auto result = runtime::RunBlocking([&] { return target->Call(method, args); });
                std::string text = ReplyText(result);
                OnMainThread([pending = std::move(pending), text = std::move(text)] {
                  pending->Answer(text);
                });
              });
  } else {
    pending->Answer(DumpJson(Json{{"error", "unknown kind " + kind}}, false));
  }
}

Result<Json> ShellWindow::Impl::Runtime(const std::string& method, const Json& args) {
  auto text = [&](size_t i) -> std::string {
    return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
  };
  auto number = [&](size_t i) -> int {
    return i < args.size() && args[i].is_number() ? args[i].get<int>() : 0;
  };
  GtkWindow* w = GTK_WINDOW(window);
  if (!window) return Error::New("the window is gone");
  if (method == "PageReady") {
    if (app) app->SetPageReady();
    return Json(nullptr);
  }
  if (method == "WindowMinimise") {
    gtk_window_iconify(w);
  } else if (method == "WindowHide") {
    gtk_widget_hide(window);
  } else if (method == "WindowShow") {
    Present();
  } else if (method == "WindowMaximise") {
    Maximise(w);
  } else if (method == "WindowUnmaximise") {
    gtk_window_unmaximize(w);
  } else if (method == "WindowToggleMaximise") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      Maximise(w);
  } else if (method == "WindowIsMaximised") {
    return Json(static_cast<bool>(gtk_window_is_maximized(w)));
  } else if (method == "WindowSetSize") {
    int width = std::clamp(number(0), 1, kMaxWidth), height = std::clamp(number(1), 1, kMaxHeight);
    gtk_widget_set_size_request(window, width, height);
    gtk_window_resize(w, width, height);
  } else if (method == "WindowGetSize") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return Json{{"w", width}, {"h", height}};
  } else if (method == "WindowSetTitle") {
    gtk_window_set_title(w, text(0).c_str());
  } else if (method == "WindowGetTitle") {
    const char* t = gtk_window_get_title(w);
    return Json(t ? t : "");
  } else if (method == "WindowCenter") {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  } else if (method == "WindowStartDrag") {
    if (press_button == 1)
      gtk_window_begin_move_drag(w, press_button, press_x, press_y, press_time);
  } else if (method == "WindowClose") {
    gtk_window_close(w);  // the close rule decides
  } else if (method == "Notify") {
    if (!notify_ready) return Error::New("notifications are unavailable");
    NotifyNotification* n = notify_notification_new(text(0).c_str(), text(1).c_str(), nullptr);
    GError* err = nullptr;
    bool ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!ok) {
      std::string e = err ? err->message : "notification failed";
      if (err) g_error_free(err);
      return Error::New(e);
    }
  } else if (method == "BrowserOpenURL") {
    std::string uri = text(0);
    if (shell::JudgeNavigation(uri) != shell::Navigation::kOpenInBrowser)
      return Error::New("only http, https and mailto links open in the browser");
    return Json(OpenInBrowser(uri));
  } else {
    return Error::New("unknown window method " + method);
  }
  return Json(nullptr);
}

ShellWindow::ShellWindow(WindowOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

ShellWindow::~ShellWindow() = default;

void ShellWindow::SetApp(bridge::App* app) { impl_->app = app; }
void ShellWindow::SetCallbacks(WindowCallbacks callbacks) {
  impl_->callbacks = std::move(callbacks);
}

int ShellWindow::Run() {
  impl_->Build();
  // The page's load starts WebKit's network and web processes, which take most of the launch:
  // it goes first, and the shell's own start-up runs on this thread while they come up. Nothing
  // the page asks is answered before the main loop runs, after the start-up.
  webkit_web_view_load_uri(impl_->view, std::string(shell::kAppStartUri).c_str());
  impl_->Present();
  impl_->notify_ready = notify_init(impl_->options.title.c_str());
  bridge::RecoverBoundary("window.on_startup", [this] {
    if (impl_->callbacks.on_startup) impl_->callbacks.on_startup();
  });
  gtk_main();
  if (impl_->notify_ready) notify_uninit();
  bridge::RecoverBoundary("window.on_shutdown", [] {});
  return 0;
}

void ShellWindow::ShowMainWindow() {
  OnMainThread([impl = impl_.get()] { impl->Present(); });
}

void ShellWindow::ShowDialog(std::string_view title, std::string_view message,
                             std::string_view kind) {
  OnMainThread([impl = impl_.get(), title = std::string(title), message = std::string(message),
                kind = std::string(kind)] {
    GtkWidget* d = gtk_message_dialog_new(impl->window ? GTK_WINDOW(impl->window) : nullptr,
                                          GTK_DIALOG_DESTROY_WITH_PARENT, DialogType(kind),
                                          GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
  });
}

void ShellWindow::EmitToPage(std::string_view name, const Json& values) {
  std::string call =
      "d(" + DumpJson(Json(std::string(name)), false) + "," + DumpJson(values, false) + ");\n";
  bool queue = false;
  {
    std::lock_guard lock(impl_->events_mu);
    impl_->events_script += call;
    queue = !std::exchange(impl_->events_flush_queued, true);
  }
  if (queue) OnMainThread([impl = impl_.get()] { impl->FlushEvents(); });
}

void ShellWindow::Impl::FlushEvents() {
  std::string calls;
  {
    std::lock_guard lock(events_mu);
    calls.swap(events_script);
    events_flush_queued = false;
  }
  if (!view || calls.empty()) return;
  std::string script =
      "(() => { const d = window.__tarnwellDispatch; if (!d) return;\n" + calls + "})()";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ShellWindow::SetTitle(std::string_view title) {
  OnMainThread([impl = impl_.get(), title = std::string(title)] {
    if (impl->window) gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
  });
}

void ShellWindow::Quit() {
  OnMainThread([impl = impl_.get()] {
    if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
  });
}

}  // namespace torvane::app::window
