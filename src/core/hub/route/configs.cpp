#include "core/hub/route/routes.h"

namespace torvane::hub::route {

void RegisterConfigRoutes(httpserver::Router&) {}
void RegisterRestartRoutes(httpserver::Router&) {}

}  // namespace torvane::hub::route
