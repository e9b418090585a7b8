#pragma once
// Connection wrappers that run a function at a point in a connection's life: after its first
// write (groups learn whether a freshly dialed connection really works) or when it is closed
// (the loopback detector forgets the connection).
#include <functional>

#include "core/common/runtime/error.h"
#include "core/constant/adapters.h"

namespace torvane::callbackconn {

// Calls fn with the result of the first write (of either kind), once, whatever its outcome.
// Writes go straight to conn afterwards: the wrapper reports its write side replaceable.
// Writes on one connection come from one task at a time.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> fn);
// Runs fn on the first Close, then closes conn (on every Close).
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> fn);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn,
                                                   std::function<void()> fn);

}  // namespace torvane::callbackconn
