#include "core/component/profile/profile.h"

namespace torvane::component::profile {

utils::CurrentSlot<Profile>& ProfileSlot() {
  // Never destroyed: tasks still running at exit may read the switches.
  static auto* slot = new utils::CurrentSlot<Profile>([] { return std::make_shared<Profile>(); });
  return *slot;
}

Profile& Current() { return *ProfileSlot().Get(); }

std::atomic<bool>& StoreSelected() { return Current().StoreSelected; }

}  // namespace torvane::component::profile
