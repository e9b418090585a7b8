#pragma once
// SOCKS version 5 (RFC 1928, with the user name and password method of RFC 1929): the server
// and client handshakes, the UDP datagram header, and the SOCKS address encoding
//
//   type (1 IPv4, 3 name, 4 IPv6) | address (4, 1+n or 16 bytes) | port (2 bytes, big-endian)
//
// which several other protocols use as their destination format too.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"

namespace torvane::auth {
class Authenticator;
}

namespace torvane::transport::socks5 {

// The longest address: type, length byte, 255 name bytes and the port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// Address types.
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

// Commands.
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

// Methods.
inline constexpr uint8_t kAuthNone = 0;
inline constexpr uint8_t kAuthUserPass = 2;
inline constexpr uint8_t kAuthNoAcceptable = 0xff;
// The version byte of the user name and password sub-negotiation.
inline constexpr uint8_t kUserPassVersion = 1;

// One SOCKS address, held inline (no allocation). An empty Addr means "no address".
class Addr {
 public:
  Addr() = default;
  // Copies b; more than kMaxAddrLen bytes give an empty Addr. The bytes are not validated, so
  // every accessor checks the lengths again.
  static Addr FromBytes(std::span<const uint8_t> b);

  bool empty() const { return len_ == 0; }
  explicit operator bool() const { return len_ != 0; }
  size_t size() const { return len_; }
  const uint8_t* data() const { return buf_.data(); }
  std::span<const uint8_t> bytes() const { return {buf_.data(), len_}; }
  uint8_t Type() const { return len_ ? buf_[0] : 0; }

  // "host:port" ("[host]:port" when the host contains ':'); ":" for an empty or malformed one.
  std::string String() const;
  // The UDP address of an IPv4 or IPv6 address; an invalid net::Addr for names and empty ones.
  net::Addr UDPAddr() const;

  bool operator==(const Addr& o) const {
    return len_ == o.len_ && std::equal(buf_.begin(), buf_.begin() + len_, o.buf_.begin());
  }

 private:
  std::array<uint8_t, kMaxAddrLen> buf_{};
  uint16_t len_ = 0;
};

// A SOCKS reply code carried as an error: "SOCKS error: <code>". The same code always gives
// the same error identity, so `Is(err, SocksError(7))` works.
Error SocksError(uint8_t code);
// The reply code of err when it is (or wraps) a SOCKS error.
std::optional<uint8_t> SocksErrorCode(const Error& err);

inline constexpr uint8_t kErrGeneralFailure = 1;
inline constexpr uint8_t kErrCommandNotSupported = 7;
inline constexpr uint8_t kErrAddressNotSupported = 8;

extern const Error ErrAuth;                // "auth failed"
extern const Error ErrVersion;             // "SOCKS version error"
extern const Error ErrNeedAuth;            // "SOCKS need auth"
extern const Error ErrRejected;            // "rejected username/password"
extern const Error ErrAddressInvalid;      // "address is invalid"
extern const Error ErrShortPacket;         // "insufficient length of packet"
extern const Error ErrReservedNotZero;     // "reserved fields should be zero"
extern const Error ErrFragmented;          // "discarding fragmented payload"
extern const Error ErrUDPHeader;           // "failed to read UDP header"
extern const Error ErrCredentialsTooLong;  // "username or password longer than 255 bytes"
extern const Error ErrNoAcceptableMethod;  // "no acceptable methods"

// Client credentials; each field goes out behind a one-byte length.
struct User {
  std::string username;
  std::string password;
};

// Reads one address into the start of buf (at least kMaxAddrLen bytes). On failure the part
// read so far is still given with the error; callers look at the error first.
struct ReadAddrResult {
  std::span<uint8_t> addr;
  Error err;
};
ReadAddrResult ReadAddr(net::Conn& r, std::span<uint8_t> buf);
// Reads one address into a new Addr of exactly its length.
Result<Addr> ReadAddr0(net::Conn& r);
// One byte, through the reader's own single-byte read when it has one.
Result<uint8_t> ReadByte(net::Conn& r);

// The address at the start of b, or an empty Addr when b does not start with a whole address.
Addr SplitAddr(std::span<const uint8_t> b);
// The length of the address at the start of b (0 when there is none); SplitAddr without a copy.
size_t AddrLen(std::span<const uint8_t> b);
// "host:port" as an address; empty for bad text, a name over 255 bytes or a bad port.
Addr ParseAddr(std::string_view text);
// The address of a socket address: TCP and UDP addresses by their IP and port, every other by
// its text; empty for an invalid net::Addr.
Addr ParseAddrToSocksAddr(const net::Addr& a);
// An IPv4 address gives type 1; every other (IPv4-mapped included) gives type 4.
Addr AddrFromStdAddrPort(const net::AddrPort& ap);

struct ServerHandshakeResult {
  Addr addr;
  uint8_t command = 0;
  std::string user;
  Error err;
};
// The server side of the handshake. The method is one the client offered (0xFF "no acceptable
// methods" and an error otherwise): user name and password when there is an authenticator, else
// none; without an authenticator a client that offers user name and password but not "none" is
// asked for them and any pair passes. A sub-negotiation of a version other than 1 is refused.
// A destination name that fails net::CheckHostName, or port 0 for CONNECT, is answered with
// reply 1 (general failure) and an error. before_reply, when given, runs after the request is
// accepted and before the success reply is written, so that what the reply promises (a UDP
// association a client may use the moment it reads the reply) is in place first.
ServerHandshakeResult ServerHandshake(
    net::Conn& rw, const auth::Authenticator* authenticator,
    const std::function<void(const ServerHandshakeResult&)>& before_reply = nullptr);

// The client side: greets, authenticates when credentials are given, sends the command and
// gives the bound address of the reply. Credentials longer than 255 bytes are refused before
// anything is written.
Result<Addr> ClientHandshake(net::Conn& rw, const Addr& addr, uint8_t command, const User* user);

// The UDP datagram: 00 00 | fragment | address | payload. The payload is a view into packet.
struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> payload;
  Error err;
};
UDPPacket DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);

}  // namespace torvane::transport::socks5
