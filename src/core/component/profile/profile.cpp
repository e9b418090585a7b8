#include "core/component/profile/profile.h"

namespace torvane::component::profile {

std::atomic<bool> StoreSelected{true};

}  // namespace torvane::component::profile
