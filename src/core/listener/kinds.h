#pragma once
// The list of "listeners" kinds.
#include <vector>

#include "core/listener/kind/base.h"

namespace torvane::listener {

// The built-in kinds, in no particular order; embedders add theirs with RegisterListenerKind.
const std::vector<kind::ListenerKind>& ListenerKinds();

}  // namespace torvane::listener
