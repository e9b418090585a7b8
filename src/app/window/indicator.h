#pragma once
// The tray on the desktop: an Ayatana AppIndicator (a StatusNotifier item with a dbusmenu menu)
// when the session has a StatusNotifierWatcher, else the headless stand-in. A StatusNotifier
// item has no left click and no item tooltips: the menu's "Show" serves, and a middle click
// on the icon activates the first entry captioned "Show" (or the first entry).
#include <memory>
#include <string>

#include "app/tray/tray.h"

namespace torvane::app::window {

// Whether the session bus has a StatusNotifierWatcher.
bool HasTrayWatcher();
// `id` names the indicator on the bus; icons converted from ICO are written below `icon_dir`.
std::shared_ptr<tray::TrayHost> MakeDesktopTrayHost(const std::string& id,
                                                    const std::string& icon_dir);

}  // namespace torvane::app::window
