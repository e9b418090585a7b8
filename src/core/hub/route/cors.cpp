/*
 * Adds the cross-origin headers that let browser pages on other origins use the API. The
 * middleware answers a preflight itself and passes other requests on to the next handler. A
 * refusal has no error status of its own: the allow headers are left out, and the browser then
 * keeps the page from going on.
 */
#include "core/hub/route/cors.h"

#include <algorithm>

namespace torvane::hub::route {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool MethodAllowed(std::string_view m) {
  static const std::vector<std::string_view> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  // The comparison is case-sensitive: "GET" passes, "get" does not.
  return m == "OPTIONS" || std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

bool HeadersAllowed(std::string_view list) {
  static const std::vector<std::string> kHeaders = {"content-type", "authorization", "origin"};
  size_t start = 0;
  // With <= the empty piece after a trailing comma is visited too; empty items are skipped. For
  // "Content-Type, X-Test" the first item passes in lower case and the second ends the check with
  // false.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string h = Lower(Trim(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (!h.empty() && std::find(kHeaders.begin(), kHeaders.end(), h) == kHeaders.end())
      return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

httpserver::Middleware CorsMiddleware(const Cors& cors) {
  // The settings are captured by copy, so the caller's object need not outlive the middleware.
  return [cors](httpserver::Request& req, httpserver::ResponseWriter& w,
                const httpserver::Handler& next) {
    std::string origin = req.header.Get("Origin");
    // An empty list means every origin, just like "*".
    bool all = cors.AllowOrigins.empty() ||
               std::find(cors.AllowOrigins.begin(), cors.AllowOrigins.end(), "*") !=
                   cors.AllowOrigins.end();
    bool origin_ok = all || std::find(cors.AllowOrigins.begin(), cors.AllowOrigins.end(), origin) !=
                                cors.AllowOrigins.end();
    auto& h = w.Header();
    // An OPTIONS request without this header is no preflight and goes to the next handler.
    if (req.method == "OPTIONS" && req.header.Has("Access-Control-Request-Method")) {
      // Added before the decision, so that a cache keeps refused answers apart by origin as well.
      h.Add("Vary", "Origin");
      h.Add("Vary", "Access-Control-Request-Method");
      h.Add("Vary", "Access-Control-Request-Headers");
      if (cors.AllowPrivateNetwork) h.Add("Vary", "Access-Control-Request-Private-Network");
      std::string method = req.header.Get("Access-Control-Request-Method");
      std::string asked_headers = req.header.Get("Access-Control-Request-Headers");
      if (!origin.empty() && origin_ok && MethodAllowed(method) && HeadersAllowed(asked_headers)) {
        h.Set("Access-Control-Allow-Origin", all ? "*" : origin);
        h.Set("Access-Control-Allow-Methods", method);
        // The list can be echoed whole because each item in it has passed the check.
        if (!asked_headers.empty()) h.Set("Access-Control-Allow-Headers", asked_headers);
        if (cors.AllowPrivateNetwork &&
            req.header.Get("Access-Control-Request-Private-Network") == "true") {
          h.Set("Access-Control-Allow-Private-Network", "true");
        }
        h.Set("Access-Control-Max-Age", "300");
      }
      w.WriteHeader(httpserver::kStatusNoContent);
      return;
    }
    h.Add("Vary", "Origin");
    if (!origin.empty() && origin_ok && MethodAllowed(req.method)) {
      h.Set("Access-Control-Allow-Origin", all ? "*" : origin);
    }
    next(req, w);
  };
}

}  // namespace torvane::hub::route
