#pragma once
// What travels inside a mieru session before and around the proxied bytes: the SOCKS5 request
// (version 5, command, a zero byte, the SOCKS address) that names the destination, the server's
// 10-byte reply, and for a UDP association the datagram frames
//
//   0x00 | length (2 bytes, big-endian) | datagram | 0xFF
//
// where each datagram is a SOCKS5 UDP request (RFC 1928, section 7).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet_over_stream.h"
#include "core/common/runtime/sync.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::mieru {

// A destination as the client is given it: a name, or an IP of 4 or 16 bytes, and a port.
struct NetAddrSpec {
  std::string network;  // "tcp", "udp", "all" or "invalid"
  std::string fqdn;
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  // "host:port" ("[v6]:port"); an empty host for neither a name nor a valid IP.
  std::string String() const;
  // The SOCKS address; empty when the address has neither a name nor an IP of 4 or 16 bytes.
  socks5::Addr SocksAddr() const;
  static NetAddrSpec FromSocks(const socks5::Addr& a, std::string network = "tcp");
};

// The request: 05, command, 00, address.
std::vector<uint8_t> EncodeRequest(uint8_t command, const socks5::Addr& dst);
struct ParsedRequest {
  uint8_t command = 0;
  socks5::Addr dst;
};
// Reads one request from a session; an error for another version or a bad address.
Result<ParsedRequest> ReadRequest(net::Conn& c);
// The same from bytes (the fuzz target's entry); the count read alongside.
Result<ParsedRequest> ParseRequest(std::span<const uint8_t> b, size_t* used = nullptr);

// The reply the server sends to every request: 05 00 00 01 0.0.0.0:0.
std::vector<uint8_t> SuccessReply();
// Reads a reply; an error with the SOCKS code when it is not a success.
Error ReadReply(net::Conn& c);

inline constexpr size_t kMaxDatagram = 65535;
// One frame around datagram (at most kMaxDatagram bytes).
Result<std::vector<uint8_t>> EncodeFrame(std::span<const uint8_t> datagram);
// Reads one frame into out; an error for a bad start or end marker.
Error ReadFrame(net::Conn& c, std::vector<uint8_t>& out);
// Splits frames off the front of b (the fuzz target's entry): the datagram and its frame's
// length, or nullopt with bad set when b does not start with a frame (incomplete: not bad).
std::optional<std::span<const uint8_t>> SplitFrame(std::span<const uint8_t> b, size_t& used,
                                                   bool& bad);

// A UDP association over a session: each WriteTo one frame holding a SOCKS5 UDP request for
// the destination, each ReadFrom one frame's datagram with its source. Writes from several
// tasks go out whole, one frame each.
class AssociateConn final : public net::PacketConnOverStream {
 public:
  explicit AssociateConn(net::ConnPtr stream) : PacketConnOverStream(std::move(stream)) {}
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;

 private:
  Mutex read_mu_;
  std::vector<uint8_t> frame_;
};

}  // namespace torvane::transport::mieru
