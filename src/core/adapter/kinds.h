#pragma once
// The proxy kinds of this build.
#include <vector>

#include "core/adapter/outbound/kind.h"

namespace torvane::adapter {

// Every kind once, in the order of kinds.cpp.
const std::vector<outbound::ProxyKind>& ProxyKinds();

}  // namespace torvane::adapter
