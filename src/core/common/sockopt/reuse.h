#pragma once
// Address reuse for packet sockets, so that a UDP listener can bind the address and port of a
// TCP listener or be re-created while the old socket lingers.
#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"

namespace torvane::sockopt {

// Sets SO_REUSEADDR on pc's system socket; no error and nothing done when pc is not a
// system socket.
Error UDPReuseaddr(net::PacketConn& pc);
// Sets SO_REUSEADDR on a system socket.
Error RawConnReuseaddr(int fd);

}  // namespace torvane::sockopt
