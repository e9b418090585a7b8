#pragma once
// Small helpers around connections used by the tunnel, the groups and the outbound handshakes.
#include <functional>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace torvane::net {

// Whether conn (or a layer below it, found through Upstream) still has to send its protocol
// handshake, so that the caller can hand it the client's first bytes at once. False when no
// layer can tell.
bool NeedHandshake(const ConnPtr& conn);

// Ties conn to ctx during a handshake: when ctx ends, conn is closed. The returned function is
// called with the handshake's error (or nullptr) when the handshake ends; when ctx had ended
// and closed conn, it waits for the close and replaces the error with ctx's error.
using FinishFunc = std::function<void(Error*)>;
FinishFunc SetupContextForConn(const ContextPtr& ctx, const ConnPtr& conn);

}  // namespace torvane::net
