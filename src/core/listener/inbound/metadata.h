#pragma once
// The metadata builders of the listeners: each makes the record that goes with an accepted
// connection or a received packet into the tunnel. Target, network and kind first, then the raw
// addresses, then the source and inbound addresses, then the listener's additions in order (so
// the additions may overwrite anything the builder set). None of them fails.
#include <string_view>
#include <utility>

#include "core/common/net/conn.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"
#include "core/listener/inbound/addition.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::adapter::inbound {

using socks5Addr = transport::socks5::Addr;

// A stream whose target came as a SOCKS address.
std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(const socks5Addr& target,
                                                         net::ConnPtr conn, constant::Type type,
                                                         const Additions& additions);

// One datagram: the source is the packet's LocalAddr, the inbound address its InAddr when the
// packet offers one.
std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const socks5Addr& target,
                                                                   constant::UDPPacketPtr packet,
                                                                   constant::Type type,
                                                                   const Additions& additions);

// A plain HTTP request carried over conn (an in-memory pipe) for the client connection source.
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(const socks5Addr& target,
                                                       const net::Conn& source, net::ConnPtr conn,
                                                       const Additions& additions);

// A CONNECT request whose target authority is request_host ("host", "host:port", "[v6]:port").
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view request_host,
                                                        net::ConnPtr conn,
                                                        const Additions& additions);

// The check every builder applies to a destination name: the name passes net::CheckHostName,
// or false with a debug line. A record whose name is refused gets no destination, which the
// tunnel turns away.
bool AcceptedName(std::string_view name);

// The destination of a record from a SOCKS address: IPv4, name (trailing dots removed) or IPv6,
// and the port; an unknown type, or a name that fails net::CheckHostName, leaves destination and
// port empty (with a debug line), so that the record is not valid.
void ParseSocksAddr(const socks5Addr& target, constant::Metadata& m);
// The destination from a request host: port 80 when none is given, trailing dots removed. A
// name that fails net::CheckHostName leaves the destination empty; a port that is not 1-65535
// leaves DstPort 0.
void ParseHTTPAddr(std::string_view request_host, constant::Metadata& m);

}  // namespace torvane::adapter::inbound
