#pragma once
// The machine's TCP and UDP endpoints with the process that owns each, as plain text for the
// page: one line "<local address> <local port> <process id>\n" per socket, TCP over IPv4, TCP
// over IPv6, UDP over IPv4, UDP over IPv6, read fresh on every call.
//
// On Linux the sockets come from the kernel's socket diagnostics (NETLINK_SOCK_DIAG, every
// state) with their inode numbers, and the owners from the socket links under /proc/<pid>/fd.
// A socket whose owner cannot be seen (another user's process without the right to look, or no
// owner at all, as in TIME-WAIT) shows process id 0. A family whose table cannot be read
// contributes nothing; the call itself never fails.
#include <string>

namespace torvane::host {

std::string TorvaneGetProgressInfo();
// TCP over IPv4 then IPv6.
std::string GetTcpNetList();
// UDP over IPv4 then IPv6.
std::string GetUDpList();

}  // namespace torvane::host
