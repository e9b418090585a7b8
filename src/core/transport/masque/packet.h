#pragma once
// The IP packets of a CONNECT-IP tunnel (RFC 9484) and the capsules around them: the checks a
// packet passes before it leaves (its TTL or hop limit lowered, the IPv4 header checksum
// recomputed) and after it arrives, the ICMP answer for a packet too large for a datagram, the
// DATAGRAM capsule of the HTTP/2 form and the client's route advertisement.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/transport/quic/wire.h"

namespace torvane::transport::masque {

using quic::Bytes;
using quic::ByteView;

// Capsule types of CONNECT-IP (RFC 9484 section 4.7) beside DATAGRAM (0).
inline constexpr uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;

// The context ID of whole IP packets in HTTP datagrams.
inline constexpr uint64_t kContextIdPacket = 0;

// Checks a packet about to be sent and lowers its TTL (recomputing the IPv4 header checksum) or
// hop limit in place. An empty packet passes unchanged. Errors: "connect-ip: IPv4 packet too
// short", "connect-ip: datagram TTL too small: %d", "connect-ip: IPv6 packet too short",
// "connect-ip: datagram Hop Limit too small: %d", "connect-ip: unknown IP versions: %d".
Error PrepareOutgoing(std::span<uint8_t> packet);

// Checks a packet that came through the tunnel. Errors: "connect-ip: empty packet",
// "connect-ip: malformed datagram: too short", "connect-ip: unknown IP versions: %d".
Error CheckIncoming(std::span<const uint8_t> packet);

// The ICMP message that tells the sender of packet (IPv4: destination unreachable, fragmentation
// needed; IPv6: packet too big) that at most mtu bytes fit, from packet's destination, carrying
// as much of packet as the minimum MTU allows. Empty for a packet too short to answer.
std::vector<uint8_t> BuildTooBig(std::span<const uint8_t> packet, size_t mtu);

// The IP packet of an HTTP datagram's payload (after the quarter stream ID): the bytes after a
// context ID of 0, or nullopt for another context or a malformed ID.
std::optional<ByteView> PacketOfDatagram(ByteView payload);

// A DATAGRAM capsule carrying packet (type 0, length, the packet).
void AppendDatagramCapsule(Bytes& out, ByteView packet);

// The ROUTE_ADVERTISEMENT capsule of every IPv4 and every IPv6 address, any protocol.
Bytes FullRouteAdvertisement();

}  // namespace torvane::transport::masque
