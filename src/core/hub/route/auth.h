#pragma once
// Access to the API: the bearer secret and, without a secret, the Host check that keeps web
// pages from reaching the API through a name that resolves to loopback (DNS rebinding).
#include <string>
#include <string_view>

#include "core/common/httpserver/http.h"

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

}  // namespace torvane::hub::route
