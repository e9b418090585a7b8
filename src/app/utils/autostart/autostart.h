#pragma once
// Starting the application at log-in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/vpn.for.tarnwell.desktop, ~/.config by default) that runs the
// executable with the single argument "tasksch".
#include <string>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::app::autostart {

struct AutoStart {
  std::string name;                  // the entry's file name without ".desktop"
  std::vector<std::string> command;  // the executable, then its arguments
};

// The autostart folder: $XDG_CONFIG_HOME (when absolute) or ~/.config, then "autostart".
std::string AutostartDir();
std::string EntryPath(const AutoStart& a);
// The Exec value of a Desktop Entry for the command: each argument quoted where the Desktop
// Entry rules ask, '%' doubled, then the file format's own escapes; an error for an argument
// holding a control character, which an entry cannot carry.
Result<std::string> DesktopExecLine(const std::vector<std::string>& command);
// The entry's full text.
Result<std::string> DesktopEntryText(const AutoStart& a);

// Creates or replaces the entry (written to a temporary file and renamed over it).
Error Enable(const AutoStart& a);
// Removes the entry; an error when there is none.
Error Disable(const AutoStart& a);
// Whether anything exists under the entry's name.
bool IsEnabled(const AutoStart& a);

}  // namespace torvane::app::autostart
