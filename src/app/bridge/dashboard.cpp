// The dashboard server: the carried web UI of the control API over plain HTTP.
#include <cstring>

#include "app/bridge/app.h"
#include "app/bridge/applog.h"
#include "app/bridge/embedded.h"
#include "core/common/http/server/http.h"
#include "core/common/http/server/server.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"

namespace torvane::app {

// Scans the table in order for an exact match. The table must end with an entry whose path is
// null, or the loop runs past its end. The result points into the table itself.
const EmbeddedFile* FindEmbedded(const EmbeddedFile* table, std::string_view path) {
  for (const EmbeddedFile* f = table; f->path; ++f)
    if (path == f->path) return f;
  return nullptr;
}

}  // namespace torvane::app

namespace torvane::app::bridge {

namespace hs = httpserver;

namespace {

// Compares the end of the path, case included: "index.html" gives text/html, while "A.PNG" falls
// through to the octet-stream default.
std::string_view DashboardType(std::string_view path) {
  auto ends = [&](std::string_view s) {
    return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void ServeDashboard(hs::Request& req, hs::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    hs::WritePlain(w, 405, "405 method not allowed");
    return;
  }
  // A path that cannot be unescaped is looked up as it came.
  auto decoded = hs::PathUnescape(req.path);
  std::string path = decoded ? *decoded : req.path;
  if (path.empty() || path == "/") path = "/index.html";
  // Embedded paths carry no leading slash, so "/index.html" is looked up as "index.html". The
  // default above keeps the path from being empty here.
  const EmbeddedFile* f = FindEmbedded(kDashboardFiles, std::string_view(path).substr(1));
  if (f == nullptr) {
    hs::WritePlain(w, 404, "404 page not found");
    return;
  }
  w.Header().Set("Content-Type", std::string(DashboardType(f->path)));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // HEAD gets the same status and headers, without the body.
  if (req.method == "GET")
    w.Write(std::string_view(reinterpret_cast<const char*>(f->data), f->size));
}

}  // namespace

Error App::StartDashboard(const std::string& address) {
  // Like the page's own servers, an empty host means loopback.
  std::string listen_addr = address;
  if (listen_addr.empty() || listen_addr[0] == ':')
    listen_addr = "127.0.0.1" + (listen_addr.empty() ? ":80" : listen_addr);
  // Held from the lookup to the insertion, so two calls for one address cannot both try to listen.
  std::lock_guard lock(dashboards_mu_);
  if (dashboards_.count(listen_addr)) return {};  // this process serves it already
  auto listener = net::Listen("tcp", listen_addr);
  if (!listener) {
    LogWithFallback(kLogWarn, "dashboard server failed",
                    {{"address", address}, {"error", listener.error().Text()}});
    return listener.error();
  }
  auto server = std::make_shared<hs::Server>(ServeDashboard);
  // Recorded only once listening has succeeded, so a failed address can be tried again.
  dashboards_[listen_addr] = server;
  net::ListenerPtr ln = *listener;
  // The captured pointers keep server and listener alive while the task runs. Later serving errors
  // reach only the log, as the caller already has its result.
  StartTask("dashboard", [server, ln, address] {
    Error e = server->Serve(ln);
    if (e && !Is(e, hs::ErrServerClosed))
      LogWithFallback(kLogWarn, "dashboard server failed",
                      {{"address", address}, {"error", e.Text()}});
  });
  return {};
}

}  // namespace torvane::app::bridge
