#pragma once
// The packet front of the TUN stacks: IPv4 and IPv6 packets read from the adapter, parsed with
// every length and offset checked against the bytes actually read (they come from any program
// of the machine), addresses and ports rewritten with their checksums updated incrementally,
// and the replies the stacks write themselves (UDP datagrams, ICMP echo replies) built.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"

namespace torvane::tunstack {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

inline constexpr size_t kIPv4HeaderLen = 20;
inline constexpr size_t kIPv6HeaderLen = 40;
inline constexpr size_t kUDPHeaderLen = 8;

// One parsed packet. Offsets are into the buffer given to Parse; Length may be shorter than
// the buffer (a read may carry padding after the packet).
struct Packet {
  uint8_t Version = 0;  // 4 or 6
  uint8_t Proto = 0;    // the transport (after IPv6 extension headers)
  size_t Length = 0;    // the packet's own length from its header
  size_t TransportOffset = 0;
  size_t PayloadOffset = 0;  // after the TCP, UDP or ICMP header
  size_t PayloadLength = 0;
  net::IP Src, Dst;
  uint16_t SrcPort = 0, DstPort = 0;  // TCP and UDP
  uint8_t TCPFlags = 0;
  uint8_t ICMPType = 0, ICMPCode = 0;
  bool Fragment = false;  // a fragment (its transport header is not parsed)

  net::AddrPort Source() const { return {Src, SrcPort}; }
  net::AddrPort Destination() const { return {Dst, DstPort}; }
  bool IsEchoRequest() const {
    return (Proto == kProtoICMP && ICMPType == 8) || (Proto == kProtoICMPv6 && ICMPType == 128);
  }
};

// The packet, or nullopt with the reason in why: too short, a header length past the data, a
// bad IPv4 header checksum, an unknown version. Unknown transports parse with only the IP part.
std::optional<Packet> Parse(std::span<const uint8_t> b, std::string_view* why = nullptr);

// The Internet checksum of data with the pseudo-header of the packet's family for the
// transport (IPv4 and IPv6 TCP, UDP and ICMPv6); ICMPv4 has none.
uint16_t TransportChecksum(std::span<const uint8_t> b, const Packet& p);
// The ones' complement checksum of b (with an initial partial sum).
uint16_t Checksum(std::span<const uint8_t> b, uint32_t sum = 0);
// The partial sum (not folded, not complemented) of the pseudo-header of a transport of len
// bytes between src and dst.
uint32_t PseudoHeaderSum(const net::IP& src, const net::IP& dst, uint8_t proto, size_t len);

// Gives the TCP or UDP packet the source and destination (same family as the packet), the
// IPv4 header and the transport checksums updated for the changed words only. An IPv4 UDP
// datagram sent without a checksum stays without one.
void Rewrite(std::span<uint8_t> b, const Packet& p, const net::AddrPort& src,
             const net::AddrPort& dst);

// An IP/UDP packet from src to dst (one family) carrying payload, with its checksums; nullopt
// when the payload does not fit an IP packet.
std::optional<std::vector<uint8_t>> BuildUDP(const net::AddrPort& src, const net::AddrPort& dst,
                                             std::span<const uint8_t> payload);

// The datagram a relay's write to `to` puts on the adapter for the application at `client`: from
// `to` in the application's family (an IPv4 answer to a mapped destination is mapped back). An
// address that is not IP, of the other family, or a payload too large is an error naming `to`.
Result<std::vector<uint8_t>> BuildReplyUDP(const net::Addr& to, const net::AddrPort& client,
                                           std::span<const uint8_t> payload);

// The echo reply to an echo request p (read from b): addresses swapped, type set, checksum
// recomputed; the identifier, sequence and data kept.
std::vector<uint8_t> BuildEchoReply(std::span<const uint8_t> b, const Packet& p);

}  // namespace torvane::tunstack
