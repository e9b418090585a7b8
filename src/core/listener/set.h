#pragma once
// The listener set of one core: the port-based listeners, the named listeners, the forwards,
// the TUN listener and the top-level servers with the settings they were made from. The
// functions of listener.h act on the running core's set (see hub::Core); a process without a
// core gets one set made at first use. A set that ends closes everything it still runs.
#include <memory>

#include "core/common/utils/current.h"

namespace torvane::listener {

struct ListenerSet;  // listener/set_state.h
std::shared_ptr<ListenerSet> NewListenerSet();
// Where a core installs its set. The current set is not to be switched while a configuration
// is being applied to it.
utils::CurrentSlot<ListenerSet>& ListenerSetSlot();
// Closes everything the set runs (port and named listeners, forwards, the TUN listener, the
// top-level servers); the settings stay recorded. A core closes its set before it hands the
// accessors back, so a listener that closes still sees its own core.
void CloseListenerSet(ListenerSet& set);

}  // namespace torvane::listener
