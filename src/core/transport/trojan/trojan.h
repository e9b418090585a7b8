#pragma once
// The Trojan wire format: the request header that opens every Trojan stream and the framing of
// UDP datagrams inside such a stream.
//
//   header:  key (56 hex digits) | CR LF | command | SOCKS address | CR LF
//   packet:  SOCKS address | length (2 bytes, big-endian, at most 8192) | CR LF | payload
//
// The key is the lower-case hexadecimal SHA-224 digest of the password. Longer datagrams go
// out as several packets of 8192 bytes (the last one shorter), all with the same address.
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet_over_stream.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/sync.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::trojan {

inline constexpr size_t kKeyLength = 56;
inline constexpr size_t kMaxPacketLength = 8192;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
inline constexpr uint8_t kCommandMux = 0x7f;

extern const Error ErrReadAddr;       // "read addr error"
extern const Error ErrParseAddr;      // "parse addr error"
extern const Error ErrReadLength;     // "read length error"
extern const Error ErrPacketInvalid;  // "packet invalid"
extern const Error ErrReadCRLF;       // "read crlf error"
extern const Error ErrReadPacket;     // "read packet error"
extern const Error ErrBadAddress;     // "trojan: invalid destination address"

// The 56-character key of a password.
std::string Key(std::string_view password);

// The request header, assembled and written with one write call. An empty or malformed address
// (a name longer than 255 bytes cannot be held in one) is refused before anything is written.
Error WriteHeader(net::Conn& w, std::string_view key, uint8_t command, const socks5::Addr& addr);

// Appends one packet (payload of at most kMaxPacketLength bytes) to out.
void AppendPacket(std::vector<uint8_t>& out, const socks5::Addr& addr,
                  std::span<const uint8_t> payload);

// Writes payload as one packet, or as several of kMaxPacketLength bytes when longer, each with
// one write call. The payload bytes of the packets sent and the first error.
net::IoResult WritePacket(net::Conn& w, const socks5::Addr& addr, std::span<const uint8_t> payload);

struct ReadPacketResult {
  net::Addr from;     // the packet's UDP address
  size_t n = 0;       // payload bytes delivered into the buffer
  size_t remain = 0;  // payload bytes of the packet still in the stream
  Error err;
};
// The start of the next packet into buf (at least socks5::kMaxAddrLen bytes): its address, then
// as much of its payload as buf holds. Only IPv4 and IPv6 addresses are accepted.
ReadPacketResult ReadPacket(net::Conn& r, std::span<uint8_t> buf);

// One whole packet, as a server reads it: the payload in a pooled buffer (empty for a
// zero-length packet) with its address.
struct Packet {
  pool::Buffer data;
  net::Addr from;
};
Result<Packet> WaitReadPacket(net::Conn& r);

// A UDP session over a Trojan stream whose header (command 3) was written. A packet larger
// than the caller's buffer is handed out in pieces by consecutive ReadFrom calls, each with
// the packet's address; a call never spans two packets. Reads are serialised; writes take no
// lock of their own (wrap the connection when several tasks write).
class PacketConn final : public net::PacketConnOverStream {
 public:
  explicit PacketConn(net::ConnPtr stream) : PacketConnOverStream(std::move(stream)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  // The next whole packet (see WaitReadPacket); not to be mixed with ReadFrom.
  Result<Packet> WaitReadFrom();

  const net::ConnPtr& Stream() const { return stream_; }

 private:
  Mutex read_mu_;  // guards remain_ and raddr_; held across the stream read
  size_t remain_ = 0;
  net::Addr raddr_;
};

}  // namespace torvane::transport::trojan
