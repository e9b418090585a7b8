#pragma once
// The one entry point for giving a stream connection working read deadlines: it wraps conn in
// the read-deadline emulation unless conn (or the innermost reader behind wrappers that add
// nothing to reads) already has real deadlines (a Pipe end) or is emulated already.
#include "core/common/net/conn.h"

namespace torvane::net {

ConnPtr NewDeadlineConn(ConnPtr conn);

}  // namespace torvane::net
