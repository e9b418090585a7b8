#pragma once
// Access to the API: the bearer secret and, without a secret, the Host check that keeps web
// pages from reaching the API through a name that resolves to loopback (DNS rebinding).
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http/server/http.h"

namespace torvane::hub::route {

// Equal texts, compared in time that depends only on their lengths.
bool SafeEqual(std::string_view a, std::string_view b);

// A WebSocket request ("Upgrade" exactly "websocket") with a non-empty "token" query passes
// when the token is the secret; any other request when "Authorization" is "Bearer <secret>".
// Refused: 401 {"message":"Unauthorized"}.
httpserver::Middleware Authentication(std::string secret);

// True when the Host header names an IP literal or "localhost" (with or without a port).
bool IsLocalHostHeader(std::string_view host);
// Refuses requests whose Host is anything else: 403 {"message":"Forbidden"}.
httpserver::Middleware HostGuard();

// True for the origins of pages that may drive an API without a secret: "http://127.0.0.1",
// "http://[::1]" and "http://localhost", each with or without a port, and the application's
// own page scheme (constant::AppPageScheme).
bool IsTrustedOrigin(std::string_view origin);
// Without a secret any web page the user opens could otherwise steer the core (a cross-origin
// PUT /configs can open the proxy to the LAN): requests and preflights whose "Origin" is present
// and neither trusted nor named in `listed` (the configured allowed origins; "*" names none) are
// refused with 403 {"message":"Forbidden"}. Requests without "Origin" (programs) pass.
httpserver::Middleware OriginGuard(std::vector<std::string> listed);

}  // namespace torvane::hub::route
