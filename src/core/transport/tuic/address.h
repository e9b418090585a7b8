#pragma once
// The pieces both TUIC versions share on the wire: the address form, the readers the command
// codecs read from (a stream or one datagram's bytes), the text of a command type and the
// errors of a malformed command.
//
//   Address: type (0 name, 1 IPv4, 2 IPv6, 0xFF none in version 5) | address | port (2 bytes)
//
// A name is one length byte and the name; the length byte belongs to the address bytes. The
// "none" address of version 5 is its type byte alone.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::constant {
struct Metadata;
}

namespace torvane::transport::tuic {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kAddrDomain = 0x00;
inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrIPv6 = 0x02;
inline constexpr uint8_t kAddrNone = 0xFF;  // version 5 only

// Command types of both versions (Response is version 4's alone).
inline constexpr uint8_t kAuthenticate = 0x00;
inline constexpr uint8_t kConnect = 0x01;
inline constexpr uint8_t kPacket = 0x02;
inline constexpr uint8_t kDissociate = 0x03;
inline constexpr uint8_t kHeartbeat = 0x04;
inline constexpr uint8_t kResponse = 0xFF;

// The text of a command type: "Authenticate", "Connect", "Packet", "Dissociate", "Heartbeat",
// "Response" (only when with_response), else "UnknowCommand: 0x9".
std::string CommandTypeString(uint8_t type, bool with_response);
// "error command type: %s" with the text of the type found.
Error ErrCommandType(uint8_t type, bool with_response);
// "tuic: host name too long: %d bytes": a name the one length byte cannot carry.
Error ErrHostTooLong(size_t len);

// Where the codecs read from: a fixed-size field is read in full, or the reader's error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Error ReadFull(std::span<uint8_t> p) = 0;
  Result<uint8_t> ReadU8();
  Result<uint16_t> ReadU16();
  Result<uint32_t> ReadU32();
};

// Reads from a stream connection (through its buffer when it has one).
class ConnReader final : public Reader {
 public:
  explicit ConnReader(net::Conn& c) : c_(c) {}
  Error ReadFull(std::span<uint8_t> p) override;

 private:
  net::Conn& c_;
};

// Reads from one datagram's bytes: a short datagram is errors::UnexpectedEOF (EOF_ when
// nothing at all was left).
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> b) : b_(b) {}
  Error ReadFull(std::span<uint8_t> p) override;
  size_t Remaining() const { return b_.size() - pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

void AppendU16(Bytes& out, uint16_t v);
void AppendU32(Bytes& out, uint32_t v);

struct Address {
  uint8_t type = kAddrNone;
  Bytes addr;  // for a name, the length byte and the name
  uint16_t port = 0;

  static Address None() { return {}; }
  // Encoded size: the address bytes plus 3 (1 for the none address of version 5, v5 set).
  size_t BytesLen(bool v5) const { return v5 && type == kAddrNone ? 1 : addr.size() + 3; }
  // Version 4 has no none address: its type 0xFF is written with its (empty) bytes and port.
  void AppendTo(Bytes& out, bool v5) const;
  // The SOCKS form: type 3 for a name, 1 IPv4, 4 IPv6, 0 for any other; the address bytes as
  // stored; the port.
  socks5::Addr SocksAddr() const;
  // A UDP address of the address bytes and the port (invalid for a name or the none address).
  net::Addr UDPAddr() const;
  // "host:port", the name in brackets when it holds a colon.
  std::string String() const;
  bool operator==(const Address&) const = default;
};

// Reads an address. allow_none: the version 5 type 0xFF, which carries nothing after it.
// A type that is neither reads no address bytes and then the port.
Result<Address> ReadAddress(Reader& r, bool allow_none);

// The destination of a request: its host as a name when one is set or no IP is known, else
// the IP (an IPv4-mapped address as IPv4). A name over 255 bytes is ErrHostTooLong.
Result<Address> NewAddress(const constant::Metadata& m);
// An IPv4-mapped address becomes IPv4; IPv4 gives type 1, anything else type 2 (an invalid
// address type 2 with no bytes).
Address NewAddressAddrPort(const net::AddrPort& ap);
// From a network address: its IP and port when it has a valid one, else its text as an
// address-and-port or a host-and-port.
Result<Address> NewAddressNetAddr(const net::Addr& a);

}  // namespace torvane::transport::tuic
