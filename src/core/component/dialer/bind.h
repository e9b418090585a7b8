#pragma once
// Per-socket mechanics of the dialer: sending through a chosen interface, either by binding
// the socket to the device (SO_BINDTODEVICE) or by giving it a local address of that interface
// (the fallback binding), and the routing mark (SO_MARK).
#include <string>
#include <string_view>

#include "core/common/net/addr.h"
#include "core/component/dialer/system.h"

namespace torvane::dialer {

// The local TCP or UDP address of interface name that suits network and destination: an IPv4
// address for "tcp4"/"udp4", IPv6 for "tcp6"/"udp6", else by the destination's family (IPv4
// without a destination). "addr not found" for a network that is neither TCP nor UDP.
Result<net::Addr> LookupLocalAddrFromIfaceName(std::string_view name, std::string_view network,
                                               const net::IP& destination, uint16_t port);

// Binds to the device; sockets toward addresses that are not global unicast (loopback,
// link-local, multicast, unspecified) are left alone.
Error BindIfaceToDialer(std::string_view name, SystemDialer& d, std::string_view network,
                        const net::IP& destination);
// Returns address unchanged.
Result<std::string> BindIfaceToListenConfig(std::string_view name, ListenConfig& lc,
                                            std::string_view network, std::string_view address,
                                            const net::AddrPort& remote);
// Binds by a local address of the interface (only toward a global unicast destination).
Error FallbackBindIfaceToDialer(std::string_view name, SystemDialer& d, std::string_view network,
                                const net::IP& destination);
// Returns the local address to listen on.
Result<std::string> FallbackBindIfaceToListenConfig(std::string_view name, ListenConfig& lc,
                                                    std::string_view network,
                                                    std::string_view address,
                                                    const net::AddrPort& remote);

// A control that sets the routing mark; a refusal (the mark needs CAP_NET_ADMIN) fails the socket.
Control MarkControl(int32_t mark);

}  // namespace torvane::dialer
