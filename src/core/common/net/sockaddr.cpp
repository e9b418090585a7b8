/*
 * Translates address values to and from the structures that socket calls take. Outgoing addresses
 * are built in a SockAddr, whose storage and length must be passed to the kernel together;
 * incoming ones are read only as far as the length the kernel reported. The descriptor queries at
 * the end ask the kernel for a socket's own or peer address and send the answer through the same
 * decoders, chosen by address family.
 */
#include "core/common/net/sockaddr.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace torvane::net {

bool ToSockAddr(const AddrPort& ap, int family, SockAddr& out) {
  // Clearing first leaves len at 0 on every failing return and zeroes the fields not set below,
  // such as the IPv6 flow info and scope id.
  out = SockAddr{};
  const IP& ip = ap.Addr();
  if (!ip.IsValid()) return false;
  if (family == AF_INET) {
    if (!ip.Is4() && !ip.Is4In6()) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    auto b = ip.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
    return true;
  }
  if (family != AF_INET6) return false;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.Port());
  auto b = ip.As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  if (!ip.Zone().empty()) {
    unsigned idx = if_nametoindex(ip.Zone().c_str());
    // Index 0 means no interface has that name. The end check accepts digits only up to the end of
    // the string, so "7" gives scope id 7 while "7x" is not taken as 7.
    if (idx == 0) {
      // A numeric zone is the scope id itself.
      char* end = nullptr;
      unsigned long v = std::strtoul(ip.Zone().c_str(), &end, 10);
      if (end && *end == 0) idx = static_cast<unsigned>(v);
    }
    sin6->sin6_scope_id = idx;
  }
  out.len = sizeof(sockaddr_in6);
  return true;
}

AddrPort FromSockAddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    return AddrPort(IP::V4(b[0], b[1], b[2], b[3]), ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::string zone;
    if (sin6->sin6_scope_id) {
      char name[IF_NAMESIZE];
      zone = if_indextoname(sin6->sin6_scope_id, name) ? std::string(name)
                                                       : std::to_string(sin6->sin6_scope_id);
    }
    IP ip = IP::V6(
        std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16), zone);
    return AddrPort(ip.Unmap(), ntohs(sin6->sin6_port));
  }
  return {};
}

bool ToUnixSockAddr(const std::string& path, SockAddr& out) {
  out = SockAddr{};
  auto* sun = reinterpret_cast<sockaddr_un*>(&out.ss);
  sun->sun_family = AF_UNIX;
  // Equal size is refused too, which keeps a byte free for the terminator; that byte is already
  // zero from the reset above.
  if (path.empty() || path.size() >= sizeof(sun->sun_path)) return false;
  std::memcpy(sun->sun_path, path.data(), path.size());
  // Counts only the bytes in use. With sun_path at offset 2, "/a" gives 2 + 2 + 1 = 5 and "@ab"
  // gives 2 + 3 = 5.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    sun->sun_path[0] = 0;  // abstract: no terminator, the length says where the name ends
  } else {
    len++;  // include the terminator
  }
  out.len = len;
  return true;
}

std::string FromUnixSockAddr(const sockaddr* sa, socklen_t len) {
  if (!sa || sa->sa_family != AF_UNIX) return "@";
  const auto* sun = reinterpret_cast<const sockaddr_un*>(sa);
  // Testing before subtracting keeps the unsigned result from wrapping when the address ends at or
  // before the path.
  size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (n == 0) return "@";
  std::string path(sun->sun_path, n);
  if (path[0] == 0) {
    path[0] = '@';
    return path;
  }
  // A file path ends at its first zero byte, which the reported length may include. Abstract names
  // returned above keep theirs, since zeros there are part of the name.
  if (auto z = path.find('\0'); z != std::string::npos) path.resize(z);
  return path;
}

namespace {
Addr AddrFrom(const sockaddr* sa, socklen_t len, const std::string& net) {
  if (sa->sa_family == AF_UNIX) return Addr(net, FromUnixSockAddr(sa, len));
  AddrPort ap = FromSockAddr(sa, len);
  if (!ap.IsValid()) return {};
  return Addr(net, ap);
}
}  // namespace

Addr LocalAddrOf(int fd, const std::string& net) {
  SockAddr sa;
  // The length goes in as the room available and comes back as the address's real size, which the
  // decoders rely on.
  sa.len = sizeof sa.ss;
  if (::getsockname(fd, sa.get(), &sa.len) != 0) return {};
  return AddrFrom(sa.get(), sa.len, net);
}

Addr RemoteAddrOf(int fd, const std::string& net) {
  SockAddr sa;
  sa.len = sizeof sa.ss;
  if (::getpeername(fd, sa.get(), &sa.len) != 0) return {};
  return AddrFrom(sa.get(), sa.len, net);
}

std::string AddrPairText(const Addr& local, const Addr& remote) {
  std::string l = local.IsValid() ? local.String() : std::string();
  std::string r = remote.IsValid() ? remote.String() : std::string();
  if (l.empty()) return r;
  if (r.empty()) return l;
  return l + "->" + r;
}

}  // namespace torvane::net
