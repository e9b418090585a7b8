#pragma once
// Steps the start shares with the other operations of the host (not for callers of the host).
#include "core/config/parse/config.h"

namespace torvane::host::detail {

// Re-creates the control API on the parsed controller address and secret only (every other
// server kind off) and returns once it listens or failed to.
void RecreateController(const config::Config& cfg);
// Points the control API's UI folder at ExternalUIFolder when that is set.
void ApplyExternalUIFolder();

}  // namespace torvane::host::detail
