#pragma once
// Conversions between the address values and the system's socket addresses. Included only by
// the socket implementations; it pulls in the system headers.
#include <sys/socket.h>

#include <string>

#include "core/common/net/addr.h"

namespace torvane::net {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
};

// For a socket of `family` (AF_INET or AF_INET6): an IPv4 address on an IPv6 socket becomes its
// IPv4-mapped form. False when the address cannot be expressed in that family.
bool ToSockAddr(const AddrPort& ap, int family, SockAddr& out);
// IPv4-mapped senders come back as IPv4; a scope id becomes the zone (interface name, or the
// number when the interface is unknown).
AddrPort FromSockAddr(const sockaddr* sa, socklen_t len);
// Unix socket paths; a leading '@' names an abstract socket. False when the path is too long.
bool ToUnixSockAddr(const std::string& path, SockAddr& out);
// The path of a Unix socket address; "@" for an unnamed socket, "@name" for an abstract one.
std::string FromUnixSockAddr(const sockaddr* sa, socklen_t len);

// The local and remote addresses of a socket as address values for network `net` ("tcp", "udp"
// or "unix"); an unknown remote gives an invalid Addr.
Addr LocalAddrOf(int fd, const std::string& net);
Addr RemoteAddrOf(int fd, const std::string& net);

// "<local>-><remote>", "<local>" or "<remote>", as the address part of a socket error text.
std::string AddrPairText(const Addr& local, const Addr& remote);

}  // namespace torvane::net
