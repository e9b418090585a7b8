#pragma once
// Cross-origin access to the API. Preflights (OPTIONS with "Access-Control-Request-Method")
// are answered here, before any route or authentication, with 204; other requests get
// "Access-Control-Allow-Origin" when their origin is allowed.
#include <string>
#include <vector>

#include "core/common/http/server/http.h"

namespace torvane::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;  // empty: every origin
  bool AllowPrivateNetwork = false;
};

// Methods GET, POST, PUT, PATCH and DELETE; request headers "Content-Type", "Authorization"
// and "Origin"; preflight results cacheable for 300 seconds; no credentials.
httpserver::Middleware CorsMiddleware(const Cors& cors);

}  // namespace torvane::hub::route
