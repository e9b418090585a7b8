#pragma once
// Steps the start shares with the other operations of the host (not for callers of the host).
#include "core/parse/config.h"

namespace torvane::host::detail {

// Re-creates the control API on the parsed controller address and secret only (every other
// server kind off). Returns at once: the old server's open requests may be waiting for
// config::ConfigMutex, which the caller holds, so the caller waits with WaitController after
// releasing it.
void RecreateController(const config::Config& cfg);
// Returns once the last re-created control API listens, failed to, or stopped.
void WaitController();
// Points the control API's UI folder at ExternalUIFolder when that is set.
void ApplyExternalUIFolder();

}  // namespace torvane::host::detail
