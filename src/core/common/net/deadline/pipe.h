#pragma once
// `Pipe`: an in-memory pair of connected stream connections with real read and write deadlines,
// used to hand connections to the tunnel from inside the process. Each write is handed to the
// peer's reads directly (no buffering): a write returns once readers have taken all its bytes,
// the peer end is closed, or the write deadline passes. An empty write returns at once: it has
// nothing to hand over and does not wait for a reader.
//
// Errors: a read on an end whose peer is closed gives errors::EOF_; an operation on a closed
// end (or a write to a closed peer) gives errors::ClosedPipe; a deadline gives a network
// operation error "read pipe: i/o timeout" (or "write pipe: ...") that reports a timeout.
#include <memory>
#include <utility>

#include "core/common/net/conn.h"

namespace torvane::net::deadline {

std::pair<net::ConnPtr, net::ConnPtr> Pipe();
// Whether conn is one end of a Pipe.
bool IsPipe(const net::Conn* conn);

}  // namespace torvane::net::deadline
