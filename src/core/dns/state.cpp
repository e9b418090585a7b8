#include "core/dns/state.h"

namespace torvane::dns {

std::shared_ptr<State> NewState() { return std::make_shared<State>(); }

utils::CurrentSlot<State>& StateSlot() {
  // Never destroyed: DNS tasks may still read it while the process ends.
  static auto* slot = new utils::CurrentSlot<State>(NewState);
  return *slot;
}

}  // namespace torvane::dns
