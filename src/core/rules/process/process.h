#pragma once
// Which local program owns a connection's source socket, for the process and UID rules.
//
// On Linux the socket is found with a sock_diag dump of the family and protocol (TCP sockets
// only while established; a UDP socket also through its unspecified-address binding), which
// gives its inode and owner uid; the process is the one holding that inode among its open
// descriptors (/proc/<pid>/fd), and its path is /proc/<pid>/exe. An IPv4 source is also looked
// for among IPv6 sockets in their IPv4-mapped form, since dual-stack sockets carry it there.
// Processes of other users are visible only with the privileges to read their descriptors.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/constant/metadata.h"
#include "core/rules/process/mode.h"

namespace torvane::process {

extern const Error ErrInvalidNetwork;      // "invalid network"
extern const Error ErrPlatformNotSupport;  // "not support on this platform"
extern const Error ErrNotFound;            // "process not found"

struct Owner {
  uint32_t uid = 0;
  std::string path;  // the executable
};

// The owner of the local socket with this source address and port; network is "tcp" or "udp".
// remote, when valid, is where that socket is connected to (the address at which the connection
// reached us): several sockets can share one local address and port, and only the whole
// connection names the right one.
Result<Owner> FindProcessName(std::string_view network, const net::IP& ip, uint16_t port,
                              const net::AddrPort& remote = {});

// A package name for the connection: no package manager lookup exists on this platform, so this
// always fails with ErrPlatformNotSupport and the executable's base name stays the name.
Result<std::string> FindPackageName(const constant::Metadata& metadata);

}  // namespace torvane::process
