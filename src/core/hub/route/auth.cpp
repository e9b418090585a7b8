/*
 * Builds the middlewares that decide whether an API request reaches its handler, plus the text
 * checks they rest on. Each middleware either hands the request to the next handler or writes an
 * error reply and stops there. One compares a secret, one looks at the Host text and one at the
 * Origin header; they share no state, and each captures its own copy of what it needs.
 */
#include "core/hub/route/auth.h"

#include <algorithm>

#include "core/common/net/addr.h"
#include "core/constant/version.h"
#include "core/hub/route/common.h"

namespace torvane::hub::route {

bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences pile up in diff instead of ending the loop, so the position of the first mismatch
  // does not change the running time. 'a' against 'b' leaves 0x61 ^ 0x62 = 3, and no later byte
  // can clear those bits.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

httpserver::Middleware Authentication(std::string secret) {
  return [secret = std::move(secret)](httpserver::Request& req, httpserver::ResponseWriter& w,
                                      const httpserver::Handler& next) {
    if (req.header.Get("Upgrade") == "websocket") {
      std::string token = req.Query("token");
      // A non-empty token settles the request: a wrong one is refused even if the Authorization
      // header is right. An empty one falls through to the header check.
      if (!token.empty()) {
        if (SafeEqual(token, secret)) return next(req, w);
        return RenderError(w, httpserver::kStatusUnauthorized, kErrUnauthorized);
      }
    }
    std::string header = req.header.Get("Authorization");
    // Splits at the first blank only, so a secret may hold blanks itself. In "Bearer abc" the
    // blank is at 6 and the secret starts at 7; "bearer" in lower case is refused.
    size_t blank = header.find(' ');
    if (blank != std::string::npos && header.substr(0, blank) == "Bearer" &&
        SafeEqual(std::string_view(header).substr(blank + 1), secret)) {
      return next(req, w);
    }
    RenderError(w, httpserver::kStatusUnauthorized, kErrUnauthorized);
  };
}

bool IsLocalHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    // For "[::1]:9090" close is 4, so three characters from index 1 give "::1".
    name = name.substr(1, close - 1);
    return net::IP::Parse(name).ok();
  }
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos && name.find(':') == colon) {
    name = name.substr(0, colon);
  }
  if (name.size() == 9) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
  }
  return !name.empty() && net::IP::Parse(name).ok();
}

httpserver::Middleware HostGuard() {
  return
      [](httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Handler& next) {
        if (IsLocalHostHeader(req.host)) return next(req, w);
        RenderError(w, httpserver::kStatusForbidden, "Forbidden");
      };
}

bool IsTrustedOrigin(std::string_view origin) {
  const std::string app = std::string(constant::AppPageScheme) + "://";
  // The strict size test refuses the bare scheme with nothing after it.
  if (origin.size() > app.size() && origin.substr(0, app.size()) == app) return true;
  static constexpr std::string_view kHttp = "http://";
  if (origin.substr(0, kHttp.size()) != kHttp) return false;
  std::string_view host = origin.substr(kHttp.size());
  std::string_view port;
  // Must come before the colon search, which would otherwise cut inside the brackets. Whatever
  // follows "[::1]" counts as the port and must pass the check below, so "[::1]x" is refused.
  if (host.substr(0, 5) == "[::1]") {
    port = host.substr(5);
    host = host.substr(0, 5);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    std::string_view digits = port.substr(1);
    if (port.front() != ':' || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

httpserver::Middleware OriginGuard(std::vector<std::string> listed) {
  std::erase(listed, "*");
  return [listed = std::move(listed)](httpserver::Request& req, httpserver::ResponseWriter& w,
                                      const httpserver::Handler& next) {
    // Tests for presence, not content: an Origin that is sent but empty goes on to the checks
    // below.
    if (!req.header.Has("Origin")) return next(req, w);
    std::string origin = req.header.Get("Origin");
    if (IsTrustedOrigin(origin) ||
        std::find(listed.begin(), listed.end(), origin) != listed.end()) {
      return next(req, w);
    }
    RenderError(w, httpserver::kStatusForbidden, "Forbidden");
  };
}

}  // namespace torvane::hub::route
