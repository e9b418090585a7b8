#pragma once
// A listener that runs a per-connection handshake (the REALITY server handshake, for one) in a
// task of its own for every accepted connection and hands out only the connections whose
// handshake succeeded. A failed handshake closes the raw connection and is not reported; only
// an error of the inner listener ends Accept.
#include <functional>
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace torvane::net {

// The per-connection handshake: the connection to hand out, or an error.
using HandshakeFunc = std::function<Result<ConnPtr>(const ContextPtr&, ConnPtr)>;
// Receives the description of a failure that escaped a handler or close task, and the stack of
// that task where it was caught.
using PanicLogFunc = std::function<void(const std::string& what, const std::string& stack)>;

// Nothing runs until the first Accept.
ListenerPtr NewHandleContextListener(const ContextPtr& ctx, ListenerPtr listener,
                                     HandshakeFunc handle, PanicLogFunc panic_log);

}  // namespace torvane::net
