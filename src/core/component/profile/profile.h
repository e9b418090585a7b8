#pragma once
// Process-wide profile switches that the configuration's "profile" section sets on every apply.
#include <atomic>

namespace torvane::component::profile {

// Whether the member chosen in each selector group is written to and restored from the cache
// file. True at process start; the executor sets it from "store-selected".
extern std::atomic<bool> StoreSelected;

}  // namespace torvane::component::profile
