/*
 * Turns request paths and URIs into decisions about what the window loads. RequestParts decodes
 * and splits a path once for both resolvers: one looks the parts up in the embedded table, the
 * other joins them to a real folder and checks the result on disk. The remaining functions choose
 * response headers, judge navigations and supply the script that links the page to the shell. No
 * state is kept between calls, so an answer depends only on the arguments, the embedded table and
 * the disk.
 */
#include "app/shell/page.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <vector>

namespace torvane::app::shell {

namespace {

// Gives 0 to 15 for a digit of either case and -1 for any other character, which PercentDecode
// takes as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // The bounds checks turn an escape cut off by the end of the input into -1, so "%2" is an
    // error rather than a read past the view.
    int hi = i + 1 < in.size() ? HexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error::New("bad escape");
    // For "%69" this is 6 * 16 + 9 = 105, the letter i. The result may be any byte, NUL and '/'
    // included, so callers must check the decoded text.
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment then steps past the last of them.
    i += 2;
  }
  return out;
}

// Resolves links, "." and ".." through the file system. An empty result means failure, which
// includes a path that does not exist.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return {};
  return buf;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so a char above 127 has to pass through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The components of a request path below the page's root ("/" and a path ending in '/' name
// its "index.html"); escapes decoded, "." dropped, "..", NUL bytes and backslashes refused.
Result<std::vector<std::string>> RequestParts(std::string_view request_path) {
  // Decoding comes before splitting, so "%2e%2e" and "%2f" meet the same checks as ".." and "/".
  // Splitting first would let an escaped slash hide a ".." inside a part.
  auto decoded = PercentDecode(request_path);
  if (!decoded) return Error::New("not found");
  std::string path = *decoded;
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
    return Error::New("not found");
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return Error::New("not found");
    // Empty parts come from a leading, doubled or trailing slash; "/./css//a" yields just "css"
    // and "a".
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // "/css/" becomes "css/index.html", while "/css" stays as it is and names the folder itself.
  if (parts.empty() || path.empty() || path.back() == '/') parts.push_back("index.html");
  return parts;
}

}  // namespace

const EmbeddedFile* ResolveEmbeddedAsset(std::string_view request_path) {
  auto parts = RequestParts(request_path);
  if (!parts) return nullptr;
  std::string joined;
  // The first part gets no slash in front, because the table's paths are relative, as in
  // "index.html".
  for (const auto& p : *parts) joined += (joined.empty() ? "" : "/") + p;
  return FindEmbedded(kPageFiles, joined);
}

Result<std::string> ResolveAssetPath(const std::string& root, std::string_view request_path) {
  auto split = RequestParts(request_path);
  if (!split) return split.error();
  const std::vector<std::string>& parts = *split;
  // The root is resolved as well, since the check below compares it with a fully resolved path; a
  // root reached through a link would otherwise never match.
  std::string real_root = RealPath(root);
  if (real_root.empty()) return Error::New("page folder missing");
  std::string joined = real_root;
  for (const auto& p : parts) joined += "/" + p;
  std::string real = RealPath(joined);
  // The comparison includes the slash after the root, so with a root of /srv/page the path
  // /srv/page2/x does not pass as being inside. This catches links that lead out, which the
  // textual checks in RequestParts cannot see.
  if (real.empty() || real.compare(0, real_root.size() + 1, real_root + "/") != 0)
    return Error::New("not found");
  struct stat st {};
  // realpath also succeeds for folders, so the file type needs its own check.
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error::New("not found");
  return real;
}

std::string DefaultPageDir(const std::string& base_path, const std::string& built) {
  const std::string beside = base_path + "/page";
  for (const std::string& dir : {beside, base_path + "/../share/tarnwell/page", built}) {
    // Without this skip an empty `built` would test "/index.html" at the top of the file system.
    if (dir.empty()) continue;
    struct stat st {};
    // The folder is returned as it was joined, with any ".." still in it; ResolveAssetPath
    // resolves it on each request.
    if (stat((dir + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir;
  }
  return {};
}

std::string_view CacheControlFor(std::string_view request_path) {
  // 31536000 seconds is 365 days, during which a browser may reuse its copy without asking.
  // Changed content therefore needs a new path, and "/" is the one that is checked again each
  // time.
  return request_path == "/" ? "no-cache" : "max-age=31536000, immutable";
}

std::string_view MimeTypeFor(std::string_view file_path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},  {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},  {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".txt", "text/plain"}, {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  auto dot = file_path.rfind('.');
  auto slash = file_path.rfind('/');
  // The dot must come after the last slash, or a folder name would supply the extension:
  // "/a.b/noext" has its last dot in "a.b" and gets the default type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    // Only the request's extension is lowered, so entries in the table must be lower case to
    // match.
    std::string ext = Lower(file_path.substr(dot));
    for (const auto& [e, t] : kTypes)
      if (ext == e) return t;
  }
  return "application/octet-stream";
}

bool IsAppOrigin(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || Lower(uri.substr(0, colon)) != kAppScheme) return false;
  std::string_view rest = uri.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  // The authority is exactly "app": no user part, no port, no other host.
  return Lower(rest.substr(0, end)) == "app";
}

Navigation JudgeNavigation(std::string_view uri) {
  // "about:blank" is matched exactly; other about: addresses fall through to kDrop, and so do app
  // scheme URIs with another host.
  if (IsAppOrigin(uri) || uri == "about:blank") return Navigation::kAllow;
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return Navigation::kDrop;
  // Only the text before the first colon counts, so an app address further along in an https URI
  // changes nothing.
  std::string scheme = Lower(uri.substr(0, colon));
  if (scheme == "http" || scheme == "https" || scheme == "mailto")
    return Navigation::kOpenInBrowser;
  return Navigation::kDrop;
}

// The view points at a string literal, so it stays valid for the life of the program. The script
// returns early if `window.tarnwell` exists, so a second run adds no second set of listeners.
// Replies arrive as JSON text, and one with an "error" key rejects the caller's promise.
std::string_view BindingScript() {
  // The proxy hides `then`, or awaiting `App` itself would be taken for a promise and call a
  // method of that name. Dispatch walks a copy of the list, so handlers may add or remove
  // listeners. A count of 1 drops to 0 and the entry is removed before its function runs; -1 is
  // never counted down.
  return R"JS((() => {
  if (window.tarnwell || !window.webkit || !window.webkit.messageHandlers.tarnwell) return;
  const post = (message) => window.webkit.messageHandlers.tarnwell.postMessage(message);
  const answer = (text) => {
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw new Error(reply.error);
    return reply.result;
  };
  const call = (kind, method, args) =>
    post({kind, method, args: JSON.stringify(args)}).then(answer);
  const methods = (kind) => new Proxy({}, {
    get: (_, name) => typeof name === 'string' && name !== 'then'
        ? (...args) => call(kind, name, args) : undefined,
  });
  const listeners = new Map();
  const Events = {
    On(name, fn, times = -1) {
      const list = listeners.get(name) || [];
      const entry = {fn, times};
      list.push(entry);
      listeners.set(name, list);
      return () => Events.OffEntry(name, entry);
    },
    Once(name, fn) { return Events.On(name, fn, 1); },
    Off(name) { listeners.delete(name); },
    OffEntry(name, entry) {
      const list = (listeners.get(name) || []).filter((e) => e !== entry);
      if (list.length) listeners.set(name, list); else listeners.delete(name);
    },
    Emit(name, ...data) { post({kind: 'emit', method: name, args: JSON.stringify(data)}); },
  };
  const dispatch = (name, data) => {
    for (const entry of [...(listeners.get(name) || [])]) {
      if (entry.times > 0 && --entry.times === 0) Events.OffEntry(name, entry);
      try { entry.fn(...data); } catch (e) { console.error(e); }
    }
  };
  // Events reach the page once the shell knows it is ready (two animation frames after the
  // document loaded); `Ready` settles then.
  let readyDone;
  const Ready = new Promise((resolve) => { readyDone = resolve; });
  window.tarnwell = Object.freeze({App: methods('call'), Events, Runtime: methods('runtime'), Ready});
  Object.defineProperty(window, '__tarnwellDispatch', {value: dispatch});
  // A press on an element marked data-tarnwell-drag moves the frameless window.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !e.target.closest || !e.target.closest('[data-tarnwell-drag]')) return;
    if (e.target.closest('button, input, select, textarea, a, [data-tarnwell-nodrag]')) return;
    post({kind: 'runtime', method: 'WindowStartDrag', args: '[]'});
  });
  const ready = () => requestAnimationFrame(() => requestAnimationFrame(() =>
      post({kind: 'runtime', method: 'PageReady', args: '[]'}).then(() => readyDone())));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
)JS";
}

}  // namespace torvane::app::shell
