#pragma once
// What travels over a multiplexed carrier besides the framing itself.
//
// The session preamble, the carrier's first bytes from the client: version (1), protocol (1:
// 0 h2mux, 1 smux, 2 yamux); version 1 adds a padding flag (1) and, when it is set, a 2-byte
// big-endian length and that many padding bytes. With padding, the first 16 writes of each
// side then go out as data length (2), padding length (2), data and padding.
//
// Each stream starts with the client's request: flags (2, big-endian: 1 UDP, 2 every datagram
// carries its address) and the destination in SOCKS form; the server answers with a status
// byte (0 success, 1 error followed by a length-prefixed message). Datagrams on a UDP stream
// are a 2-byte length and the payload, behind the address in SOCKS form when flag 2 is set.
//
// A client that wants Brutal congestion control opens one stream to the reserved name below
// and sends its receive rate (8 bytes, bytes per second); the server answers with the status
// and its own receive rate.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/transport/mux/session.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::mux {

// The destination that announces a multiplexed session to a protocol server.
inline constexpr std::string_view kSessionDestination = "sp.mux.arpa";
inline constexpr uint16_t kSessionPort = 444;
inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";

inline constexpr size_t kPaddedFrames = 16;

struct Preamble {
  Protocol protocol = Protocol::H2Mux;
  bool padding = false;
};
// The preamble with fresh random padding when asked for.
std::vector<uint8_t> EncodePreamble(const Preamble& p);
Result<Preamble> ReadPreamble(net::Conn& c);

// The padded carrier: the first 16 writes and the first 16 reads carry padding, the rest passes
// straight through.
net::ConnPtr NewPaddingConn(net::ConnPtr inner);

inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagAddr = 2;

struct StreamRequest {
  socks5::Addr Destination;
  bool UDP = false;
  bool PacketAddr = false;  // every datagram carries its own address
};
std::vector<uint8_t> EncodeStreamRequest(const StreamRequest& r);
Result<StreamRequest> ReadStreamRequest(net::Conn& c);
std::vector<uint8_t> EncodeStreamResponse(const Error& err);
// The server's answer; its error message as an error.
Error ReadStreamResponse(net::Conn& c);

// The client's stream: sends the request in front of its first write (or before its first
// read) and reads the server's answer before the first byte it hands out.
net::ConnPtr NewClientStream(net::ConnPtr stream, StreamRequest request);

// Datagrams over a stream. The client's side writes in front of the first datagram what
// NewClientStream wrote; both sides use the framing of the request (with or without
// addresses). Without addresses every datagram goes to (and reads as from) dest.
net::PacketConnPtr NewStreamPacketConn(net::ConnPtr stream, bool packet_addr, net::Addr dest);

}  // namespace torvane::transport::mux
