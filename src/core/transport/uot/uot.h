#pragma once
// UDP over TCP: datagrams carried inside a stream, each as an address (family byte 0 IPv4,
// 1 IPv6, 2 domain name with a length byte; then a 2-byte port), a 2-byte length and the
// payload, all big-endian. Version 2 puts a request in front: a "connect" byte and the
// destination in SOCKS form. A Shadowsocks request for one of the two reserved names below
// announces the stream as UDP over TCP.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::uot {

inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";     // version 2
inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";  // version 1
inline constexpr uint8_t kVersion1 = 1;
inline constexpr uint8_t kVersion2 = 2;

extern const Error ErrBadFamily;    // "uot: unknown address family"
extern const Error ErrPayloadSize;  // "uot: datagram longer than 65535 bytes"

// The reserved name of a version (2 for 2, 1 for anything else).
std::string_view MagicName(int version);

// The framed datagram for dest (a SOCKS address) into out; false for an invalid address or a
// payload over 65535 bytes.
bool AppendPacket(std::vector<uint8_t>& out, const socks5::Addr& dest,
                  std::span<const uint8_t> payload);

struct ReadResult {
  size_t n = 0;
  socks5::Addr addr;  // in SOCKS form
  Error err;
};
// One framed datagram into p. A datagram longer than p is read to its end and reported as
// errors::ShortBuffer, so the stream stays in step.
ReadResult ReadPacket(net::Conn& c, std::span<uint8_t> p);

struct Request {
  bool IsConnect = false;
  socks5::Addr Destination;
};
std::vector<uint8_t> EncodeRequest(const Request& r);
Result<Request> ReadRequest(net::Conn& c);

// A packet connection over stream c. Version 2 sends `request` in front of the first datagram
// when sendRequest is set. Writes are serialised.
net::PacketConnPtr NewConn(net::ConnPtr c, bool sendRequest, Request request);

// The server's side of a stream whose request (version 2) or reserved name (version 1, with a
// request of {false, none}) was read: ReadFrom gives each datagram with its destination (a
// domain name as a text address), WriteTo frames each answer with the source it came from. In
// connect mode the datagrams carry no address: they all go to the request's destination.
net::PacketConnPtr NewServerConn(net::ConnPtr c, Request request);

}  // namespace torvane::transport::uot
