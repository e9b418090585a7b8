#pragma once
// The logind side of the shutdown watcher (sd-bus on the system bus; DBUS_SYSTEM_BUS_ADDRESS
// names another bus, as the tests do).
#include "core/common/runtime/error.h"

namespace torvane::app::shutdown::detail {

// Connects, takes a delay inhibitor for shutdown, subscribes to PrepareForShutdown and to the
// removal of our session, and serves them on a thread of its own; the error when any of the
// first three steps fails (nothing keeps running then).
Error StartLogindWatch();

}  // namespace torvane::app::shutdown::detail
