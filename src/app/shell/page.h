#pragma once
// The page's side of the window, free of any toolkit: where the app scheme's requests are
// answered from, which navigations stay in the window, and the script that gives the page its
// `App`, events and window runtime.
#include <string>
#include <string_view>

#include "app/bridge/embedded.h"
#include "core/common/runtime/error.h"

namespace torvane::app::shell {

// The page is served as tarnwell://app/...; that is the only origin the window shows.
inline constexpr std::string_view kAppScheme = "tarnwell";
inline constexpr std::string_view kAppStartUri = "tarnwell://app/";

// The file answering a request path of the app scheme: a regular file inside `root` ("/"
// serves "index.html"). Percent escapes are decoded first; "..", NUL bytes, backslashes and
// anything whose real path (links resolved) leaves `root` are refused.
Result<std::string> ResolveAssetPath(const std::string& root, std::string_view request_path);
// The Cache-Control value for a request path: "no-cache" for "/" exactly, else immutable.
std::string_view CacheControlFor(std::string_view request_path);
// The file of the page the executable carries (kPageFiles) answering a request path, by the
// same path rules; null when there is none.
const EmbeddedFile* ResolveEmbeddedAsset(std::string_view request_path);
// The page folder `tarnwell` shows without --page: "page" beside the executable, the installed
// "share/tarnwell/page" beside its "bin", or the source tree's built bundle (`built`), the first
// that holds an index.html; empty when none does, and the window shows the carried page.
std::string DefaultPageDir(const std::string& base_path, const std::string& built);
std::string_view MimeTypeFor(std::string_view file_path);

enum class Navigation {
  kAllow,          // the app origin (and about:blank)
  kOpenInBrowser,  // http, https and mailto: handed to the user's browser, not shown here
  kDrop,           // anything else (file:, data:, javascript:, other schemes)
};
Navigation JudgeNavigation(std::string_view uri);
bool IsAppOrigin(std::string_view uri);

// The user script injected into the app origin's top frame before the page's own scripts:
// `window.tarnwell` with `App` (every method a promise), `Events` (On, Once, Off, Emit),
// `Runtime` (the window's own methods) and `Ready`, a promise that settles once events from
// the shell reach the page (events sent before are dropped, as the page could not hear them).
std::string_view BindingScript();

}  // namespace torvane::app::shell
