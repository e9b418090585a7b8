#pragma once
// The per-user system proxy that desktop programs read. On Linux this is the GSettings schema
// "org.gnome.system.proxy" (read by GIO's proxy resolver, GNOME, and programs that ask it),
// changed through the `gsettings` program with an argument vector, so that nothing the caller
// passes is ever read by a shell. Environment files are not written: they would outlive a
// crashed application. Calls block while the program runs.
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::platform {

struct SystemProxyState {
  bool enabled = false;  // mode "manual"
  std::string http;      // "host:port" of the HTTP proxy, "" when none is set
};

// The identity of the error given when the settings are missing (no schema, no program).
extern const Error ErrNoSystemProxySettings;

// Manual mode with server ("host:port", an IPv6 host in brackets) for HTTP, HTTPS and SOCKS,
// bypass ("a,b,c") as the ignored hosts. The first call of the process keeps the user's own
// ignored hosts first.
Error EnableSystemProxy(std::string_view server, std::string_view bypass);
// Direct connections (mode "none"), and the user's ignored hosts back as they were before
// EnableSystemProxy replaced them (left alone when it did not).
Error DisableSystemProxy();
Result<SystemProxyState> ReadSystemProxy();

// The program that changes the settings ("gsettings" on the search path by default).
void SetSettingsProgram(std::string program);

namespace detail {
// A GVariant text literal for s ('...' with '\' and '\'' escaped, controls as \uXXXX).
std::string GVariantString(std::string_view s);
// The reverse, for what `gsettings get` prints of a string key; an error for anything else.
Result<std::string> ParseGVariantString(std::string_view text);
// "['a', 'b']" from "a,b" (blank items dropped).
std::string GVariantStringList(std::string_view comma_list);
}  // namespace detail

}  // namespace torvane::platform
