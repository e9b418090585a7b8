/*
 * Shows the tray through an AppIndicator, which like GTK belongs to the main thread. The setters
 * may be called elsewhere: they queue a closure with its own copy of the data, and the private
 * functions do the work there in the order queued. The constructor touches the indicator directly,
 * so it must run on the main thread after GTK is initialised. Queued closures hold a bare pointer
 * to the host, which must outlive them.
 */
#include "app/window/indicator.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

#include "app/bridge/applog.h"
#include "app/window/shell_window.h"

namespace torvane::app::window {

namespace {

constexpr const char* kFallbackIcon = "network-vpn";

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  bridge::RecoverBoundary("tray.click", *fn);
}

// GTK calls this when the signal connection goes away with its menu item, so each item frees its
// own function.
void DeleteFn(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

class IndicatorHost : public tray::TrayHost {
 public:
  IndicatorHost(std::string id, std::string icon_dir)
      : id_(std::move(id)), icon_dir_(std::move(icon_dir)) {
    indicator_ =
        app_indicator_new(id_.c_str(), kFallbackIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Hidden until Start makes it active.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    SetMenuNow({});
  }

  void SetIcon(const std::string& ico_bytes) override {
    OnMainThread([this, bytes = ico_bytes] { SetIconNow(bytes); });
  }
  void SetTooltip(const std::string& text) override {
    OnMainThread([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
  }
  void SetMenu(std::vector<tray::MenuEntry> entries) override {
    OnMainThread(
        [this, entries = std::move(entries)]() mutable { SetMenuNow(std::move(entries)); });
  }
  void Start() override {
    OnMainThread([this] { app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE); });
  }
  void Stop() override {
    OnMainThread([this] { app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE); });
  }

 private:
  // ICO bytes through GdkPixbuf into a PNG the indicator names by path.
  void SetIconNow(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // A successful write is not enough: close reports whether the image was complete.
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                      bytes.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the pixbuf, so it is used before the loader is released and not released
    // itself.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
      g_mkdir_with_parents(icon_dir_.c_str(), 0700);
      // A new name per icon: the tray host caches by name.
      std::string name = "tray-icon-" + std::to_string(++icon_serial_);
      std::string file = icon_dir_ + "/" + name + ".png";
      // When saving fails, the previous icon and its file stay in use.
      if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) {
        app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
        app_indicator_set_icon_full(indicator_, name.c_str(), "");
        // The old file goes only once the indicator names the new one: tray-icon-1.png is removed
        // after tray-icon-2 is set.
        if (!last_icon_.empty()) g_remove(last_icon_.c_str());
        last_icon_ = file;
      }
    } else {
      bridge::LogWithFallback(bridge::kLogWarn, "tray icon is not a readable image");
    }
    // GdkPixbuf warns about a loader released without being closed.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }

  // `show` is shared by the whole recursion and keeps the first match. Submenus are built before
  // their parent's caption is tested, so a "Show" inside a submenu wins over a parent also
  // captioned "Show".
  GtkWidget* Build(std::vector<tray::MenuEntry>& entries, GtkWidget** show) {
    GtkWidget* menu = gtk_menu_new();
    for (auto& e : entries) {
      if (e.kind == tray::MenuEntry::Kind::kSeparator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = e.checked ? gtk_check_menu_item_new_with_label(e.text.c_str())
                                  : gtk_menu_item_new_with_label(e.text.c_str());
      // Setting the check mark emits "activate", so it happens before the handler is connected;
      // otherwise building the menu would run the entry's function.
      if (e.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
      if (!e.tooltip.empty()) gtk_widget_set_tooltip_text(item, e.tooltip.c_str());
      // An entry with children only opens its submenu; its own function is not connected.
      if (!e.children.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), Build(e.children, show));
      } else if (e.activate) {
        g_signal_connect_data(item, "activate", G_CALLBACK(OnActivate),
                              new std::function<void()>(e.activate), DeleteFn, GConnectFlags(0));
      }
      if (!*show && e.text == "Show") *show = item;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
  }

  void SetMenuNow(std::vector<tray::MenuEntry> entries) {
    GtkWidget* show = nullptr;
    GtkWidget* menu = Build(entries, &show);
    // Without a "Show" entry the first top-level item that is not a separator serves; an empty
    // menu leaves the target null.
    if (!show) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      for (GList* l = children; l; l = l->next)
        if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data)) {
          show = GTK_WIDGET(l->data);
          break;
        }
      // Frees the list alone; the items belong to the menu.
      g_list_free(children);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // Set again with each menu, since the former target belonged to the one just replaced.
    app_indicator_set_secondary_activate_target(indicator_, show);
  }

  std::string id_;
  std::string icon_dir_;
  AppIndicator* indicator_ = nullptr;
  int icon_serial_ = 0;
  std::string last_icon_;
};

}  // namespace

// Blocks the caller for up to 2000 ms on the call; no session bus, an error or a timeout all count
// as no watcher.
bool HasTrayWatcher() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  bool has = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    has = b;
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

std::shared_ptr<tray::TrayHost> MakeDesktopTrayHost(const std::string& id,
                                                    const std::string& icon_dir) {
  // Decided once, at creation: a watcher that appears later does not turn a headless host into an
  // indicator.
  if (!HasTrayWatcher()) return std::make_shared<tray::HeadlessTrayHost>();
  return std::make_shared<IndicatorHost>(id, icon_dir);
}

}  // namespace torvane::app::window
