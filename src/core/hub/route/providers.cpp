#include "core/hub/route/routes.h"

namespace torvane::hub::route {

void RegisterProviderRoutes(httpserver::Router&) {}
void RegisterRuleRoutes(httpserver::Router&) {}

}  // namespace torvane::hub::route
