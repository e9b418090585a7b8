#pragma once
// The profile switches of one core, which the configuration's "profile" section sets on every
// apply.
#include <atomic>
#include <memory>

#include "core/common/utils/current.h"

namespace torvane::component::profile {

struct Profile {
  // Whether the member chosen in each selector group is written to and restored from the cache
  // file. True when a core starts; the executor sets it from "store-selected".
  std::atomic<bool> StoreSelected{true};
};

// The running core's switches (see hub::Core); a process without a core gets one record made
// at first use.
Profile& Current();
std::atomic<bool>& StoreSelected();
// Where a core installs its record.
utils::CurrentSlot<Profile>& ProfileSlot();

}  // namespace torvane::component::profile
