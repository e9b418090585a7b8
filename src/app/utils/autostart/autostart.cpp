/*
 * Renders a command as a Desktop Entry and creates, removes or looks for that file in the
 * autostart folder. The file is the only state: each operation works out its path afresh from the
 * environment and the entry's name, so they agree while both stay the same. The App methods at the
 * end bind this to one fixed entry for the application's own executable.
 */
#include "app/utils/autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/bridge/app.h"
#include "app/bridge/fileio.h"
#include "app/bridge/paths.h"
#include "core/common/encoding/format.h"
#include "platform/api/system.h"

namespace torvane::app::autostart {

std::string AutostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative value would depend on the working directory, so it counts as unset, as an empty one
  // does.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = platform::UserHomeDir();
    base = (home ? *home : std::string(".")) + "/.config";
  }
  return bridge::CleanPath(base + "/autostart");
}

std::string EntryPath(const AutoStart& a) { return AutostartDir() + "/" + a.name + ".desktop"; }

Result<std::string> DesktopExecLine(const std::vector<std::string>& command) {
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (const auto& arg : command) {
    // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and pass for
    // control characters.
    for (unsigned char c : arg)
      if (c < 0x20 || c == 0x7f)
        return Error::New("autostart: the command holds a control character: " + arg);
    std::string quoted;
    // An empty argument needs quotes too, or it would vanish from the line.
    bool needs = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (needs) quoted += '"';
    for (char c : arg) {
      if (needs && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
      if (c == '%') quoted += '%';
      quoted += c;
    }
    if (needs) quoted += '"';
    if (!line.empty()) line += ' ';
    line += quoted;
  }
  // The string escapes of the file format come on top: a backslash is written twice.
  std::string escaped;
  // For example, the argument a b$ became "a b\$" above and becomes "a b\\$" here.
  for (char c : line) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Result<std::string> DesktopEntryText(const AutoStart& a) {
  auto exec = DesktopExecLine(a.command);
  if (!exec) return exec.error();
  return "[Desktop Entry]\nType=Application\nName=Tarnwell\nExec=" + *exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

namespace {

Error CannotCreate(const std::string& path, int err) {
  return Errorf("autostart: cannot create shortcut '%s' error code: 0x%.8x", path,
                static_cast<unsigned>(err));
}

}  // namespace

Error Enable(const AutoStart& a) {
  std::string dir = AutostartDir();
  if (Error e = bridge::MakeDirAll(dir, 0777)) return e;
  // A command that cannot be written fails here, before an existing entry is touched.
  auto text = DesktopEntryText(a);
  if (!text) return text.error();
  std::string path = EntryPath(a);
  if (Error e = bridge::ReplaceAtomically(path, *text, 0644)) {
    // An error that carries no errno is reported as EIO, so the message never shows code 0.
    int err = ErrnoOf(e);
    return CannotCreate(path, err ? err : EIO);
  }
  return {};
}

Error Disable(const AutoStart& a) {
  std::string path = EntryPath(a);
  if (::unlink(path.c_str()) != 0) return bridge::PathError("remove", path, errno);
  return {};
}

bool IsEnabled(const AutoStart& a) {
  struct stat st;
  // lstat, so a dangling link counts as well; unlink in Disable would remove that same link.
  return lstat(EntryPath(a).c_str(), &st) == 0;
}

}  // namespace torvane::app::autostart

namespace torvane::app::bridge {

namespace {
autostart::AutoStart ShellEntry() {
  // Disable and IsEnabled go by the name alone: changing it would put entries already on disk out
  // of their reach.
  return {"vpn.for.tarnwell", {CleanPath(Env().BasePath + "/" + Env().AppName), "tasksch"}};
}
}  // namespace

Error App::EnableAutoStart() { return autostart::Enable(ShellEntry()); }
Error App::DisableAutoStart() { return autostart::Disable(ShellEntry()); }
bool App::IsAutoStartEnabled() { return autostart::IsEnabled(ShellEntry()); }

}  // namespace torvane::app::bridge
