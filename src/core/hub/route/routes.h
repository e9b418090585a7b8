#pragma once
// The route groups of the control API. Each group registers itself on the API router (the
// authenticated group) under its own prefix; the router of server.h mounts them in order.
#include "core/common/http/server/router.h"
#include "core/hub/route/services.h"

namespace torvane::hub::route {

// GET / and GET /version.
void RegisterRootRoutes(httpserver::Router& r);
// GET /traffic, /memory and /logs.
void RegisterStreamRoutes(httpserver::Router& r, const Services& services);
// /connections.
void RegisterConnectionRoutes(httpserver::Router& r, const Services& services);
// /dns and /cache, answering as a core without DNS does until the resolver exists.
void RegisterDNSRoutes(httpserver::Router& r);
void RegisterCacheRoutes(httpserver::Router& r);
// DNS over HTTPS at path, for every method and without authentication.
void RegisterDoHRoute(httpserver::Router& r, const std::string& path);
// URL-safe base64 without padding, as the "dns" parameter carries a message.
Result<std::string> DecodeRawURLBase64(std::string_view in);
// /storage.
void RegisterStorageRoutes(httpserver::Router& r, const Services& services);
// /configs (query, patch, reload, geo update) and POST /restart.
void RegisterConfigRoutes(httpserver::Router& r);
void RegisterRestartRoutes(httpserver::Router& r);
// /proxies and /group.
void RegisterProxyRoutes(httpserver::Router& r);
void RegisterGroupRoutes(httpserver::Router& r);
// /providers/proxies, /providers/rules and /rules.
void RegisterProviderRoutes(httpserver::Router& r);
void RegisterRuleRoutes(httpserver::Router& r);

}  // namespace torvane::hub::route
