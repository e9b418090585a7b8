/*
 * Builds the socket controls and local addresses that tie a socket to one interface or give it a
 * routing mark. The device binding adds a control to the dialer or listen config, so nothing
 * happens to a socket until that control is called with its descriptor. The fallback binding
 * touches no socket option: it looks up an address of the interface at once and puts it in the
 * dialer or returns it to the listener.
 */
#include "core/component/dialer/bind.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/common/encoding/format.h"
#include "core/component/iface/iface.h"

namespace torvane::dialer {

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Binds the socket to the interface unless the address it is about to use (remote for a
// connect, local for a bind) is a literal that is not global unicast: such traffic stays on
// this machine or this link, where the interface choice must not interfere.
Control bindControl(std::string ifname) {
  // The name is moved into the control, which runs after this function has returned.
  return [ifname = std::move(ifname)](std::string_view network, std::string_view address,
                                      int fd) -> Error {
    if (auto ap = net::AddrPort::Parse(address); ap && !ap->Addr().IsGlobalUnicast()) return {};
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.data(),
                     static_cast<socklen_t>(ifname.size())) != 0) {
      // errno is taken first, before another call can overwrite it.
      Error cause = ErrnoError(errno);
      return Errorf(network.ends_with("6") ? "bind6: %w" : "bind4: %w", cause);
    }
    return {};
  };
}

uint16_t PortOf(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return 0;
  const std::string& p = split->second;
  // At most five digits get through, so stoi can neither throw nor overflow: "5353" gives 5353,
  // while "70000" passes here and becomes 0 below.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return 0;
  int v = std::stoi(p);
  return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

}  // namespace

Result<net::Addr> LookupLocalAddrFromIfaceName(std::string_view name, std::string_view network,
                                               const net::IP& destination, uint16_t port) {
  auto itf = iface::ResolveInterface(name);
  if (!itf) return itf.error();
  net::IP dst = destination.Unmap();
  Result<net::Prefix> picked = iface::ErrAddrNotFound;
  if (network == "tcp4" || network == "udp4") {
    picked = itf->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    picked = itf->PickIPv6Addr(dst);
  } else if (dst.IsValid() && dst.Is6()) {
    picked = itf->PickIPv6Addr(dst);
  } else {
    picked = itf->PickIPv4Addr(dst);
  }
  if (!picked) return picked.error();
  net::AddrPort ap(picked->Addr(), port);
  if (StartsWith(network, "tcp")) return net::Addr::TCP(ap);
  if (StartsWith(network, "udp")) return net::Addr::UDP(ap);
  return iface::ErrAddrNotFound;
}

Error BindIfaceToDialer(std::string_view name, SystemDialer& d, std::string_view, const net::IP&) {
  auto itf = iface::ResolveInterface(name);
  if (!itf) return itf.error();
  // Chaining keeps a control that the dialer already carries; a plain assignment would drop it.
  d.control = ChainControl(std::move(d.control), bindControl(itf->Name));
  return {};
}

Result<std::string> BindIfaceToListenConfig(std::string_view name, ListenConfig& lc,
                                            std::string_view, std::string_view address,
                                            const net::AddrPort&) {
  auto itf = iface::ResolveInterface(name);
  if (!itf) return itf.error();
  lc.control = ChainControl(std::move(lc.control), bindControl(itf->Name));
  return std::string(address);
}

Error FallbackBindIfaceToDialer(std::string_view name, SystemDialer& d, std::string_view network,
                                const net::IP& destination) {
  if (!destination.Unmap().IsGlobalUnicast()) return {};
  // A port already chosen for the dialer survives the change of address; 0 lets the kernel pick
  // one.
  uint16_t port = d.localAddr.IsValid() ? d.localAddr.Port() : 0;
  auto local = LookupLocalAddrFromIfaceName(name, network, destination, port);
  if (!local) return local.error();
  d.localAddr = local->AddrPort();
  return {};
}

Result<std::string> FallbackBindIfaceToListenConfig(std::string_view name, ListenConfig&,
                                                    std::string_view network,
                                                    std::string_view address,
                                                    const net::AddrPort&) {
  // Only the port of address is kept; its host gives way to the interface's address. With no
  // destination to go by, plain "udp" gets an IPv4 address.
  auto local = LookupLocalAddrFromIfaceName(name, network, net::IP(), PortOf(address));
  if (!local) return local.error();
  return local->String();
}

Control MarkControl(int32_t mark) {
  return [mark](std::string_view, std::string_view, int fd) -> Error {
    int v = mark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &v, sizeof v) != 0) {
      Error cause = ErrnoError(errno);
      // Going through uint32_t keeps the sign from spreading into the wider type: a mark of -1
      // prints as 0xffffffff.
      return Errorf("set routing mark %#x: %w", static_cast<int64_t>(static_cast<uint32_t>(mark)),
                    cause);
    }
    return {};
  };
}

}  // namespace torvane::dialer
