#pragma once
// The connection statistics of the control API over the tunnel's statistics manager.
#include <memory>

#include "core/hub/route/services.h"

namespace torvane::tunnel::statistic {
class Manager;
}

namespace torvane::hub::route {

std::shared_ptr<StatisticsSource> NewManagerStatistics(tunnel::statistic::Manager& manager);

}  // namespace torvane::hub::route
