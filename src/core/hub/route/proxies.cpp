#include "core/hub/route/routes.h"

namespace torvane::hub::route {

void RegisterProxyRoutes(httpserver::Router&) {}
void RegisterGroupRoutes(httpserver::Router&) {}

}  // namespace torvane::hub::route
