#pragma once
// The text forms of the blocks that several server settings records share.
#include "core/common/encoding/json.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/config/auth_server.h"

namespace torvane::listener::config {

// "padding" (left out when off) and "brutal" ("enabled" always, "up" and "down" when set).
Json MuxJson(const bridge::MuxOption& m);
// The REALITY settings under their field names.
Json RealityJson(const RealityConfig& r);

}  // namespace torvane::listener::config
