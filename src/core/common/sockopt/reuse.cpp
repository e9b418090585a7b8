/*
 * Sets SO_REUSEADDR on a descriptor, given directly or through a packet connection, and returns a
 * failure as an Error built from errno.
 */
#include "core/common/sockopt/reuse.h"

#include <sys/socket.h>

#include <cerrno>

namespace torvane::sockopt {

Error RawConnReuseaddr(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return OpError("setsockopt", "", "", ErrnoError(errno));
  return Error();
}

Error UDPReuseaddr(net::PacketConn& pc) {
  Error err;
  pc.WithSystemFd([&](int fd) { err = RawConnReuseaddr(fd); });
  return err;
}

}  // namespace torvane::sockopt
