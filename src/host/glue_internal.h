#pragma once
// Steps the start shares with the other operations of the host (not for callers of the host).
#include <map>
#include <string>

#include "core/parse/config.h"

namespace torvane::host::detail {

// Re-creates the control API on the parsed controller address and secret only (every other
// server kind off). Returns at once: the old server's open requests may be waiting for
// config::ConfigMutex, which the caller holds, so the caller waits with WaitController after
// releasing it.
void RecreateController(const config::Config& cfg);
// Returns once the last re-created control API listens, failed to, or stopped.
void WaitController();
// The members chosen by hand in the running core's groups: a selector's selection, the fixed
// member of a URL-test or fallback group; group name → member name.
using Selections = std::map<std::string, std::string>;
Selections CurrentSelections();
// Puts the choices back into the groups of the same name that still hold the member (after an
// apply built new groups), and saves them to the cache file when it keeps selections, so that
// the running core and the next launch agree.
void RestoreSelections(const Selections& chosen);
// Points the control API's UI folder at ExternalUIFolder when that is set.
void ApplyExternalUIFolder();

}  // namespace torvane::host::detail
