#pragma once
// Value types for IP addresses, address-with-port pairs, prefixes and socket addresses.
// `IP` is 16 bytes plus a family and an optional IPv6 zone; the zero value is invalid.
// Text forms follow the conventional ones: "1.2.3.4", "2001:db8::1", "fe80::1%eth0",
// "1.2.3.4:80", "[::1]:80", "10.0.0.0/8". IPv4-mapped IPv6 addresses stay IPv6 until `Unmap`.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::net {

class IP {
 public:
  IP() = default;  // invalid
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V4(std::span<const uint8_t, 4> b);
  static IP V6(std::span<const uint8_t, 16> b, std::string_view zone = {});
  // 4 or 16 bytes; anything else gives an invalid IP.
  static IP FromBytes(std::span<const uint8_t> b);
  // Strict parse of a literal (no brackets, no port); zones allowed on IPv6.
  static Result<IP> Parse(std::string_view text);
  static IP IPv4Unspecified();
  static IP IPv6Unspecified();

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  // An IPv4-mapped IPv6 address becomes the IPv4 address; others are unchanged.
  IP Unmap() const;
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  IP WithZone(std::string_view zone) const;

  std::array<uint8_t, 4> As4() const;      // IPv4 or IPv4-mapped only
  std::array<uint8_t, 16> As16() const;    // IPv4 as the mapped form
  std::span<const uint8_t> Bytes() const;  // 4 or 16 bytes

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsGlobalUnicast() const;

  IP Next() const;             // invalid on overflow
  IP Prev() const;             // invalid on underflow
  std::string String() const;  // "invalid IP" for the zero value

  // Order: invalid < IPv4 < IPv6, then bytes, then zone.
  std::strong_ordering operator<=>(const IP& o) const;
  bool operator==(const IP& o) const = default;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 in the first 4 bytes
  uint8_t bits_ = 0;             // 0 invalid, 32 or 128
  std::string zone_;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IP ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}
  // "1.2.3.4:80" or "[::1]:80"; the host must be an IP literal.
  static Result<AddrPort> Parse(std::string_view text);

  const IP& Addr() const { return ip_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return ip_.IsValid(); }
  std::string String() const;
  std::strong_ordering operator<=>(const AddrPort& o) const = default;
  bool operator==(const AddrPort& o) const = default;

 private:
  IP ip_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IP ip, int bits) : ip_(std::move(ip)), bits_(bits) {}
  static Result<Prefix> Parse(std::string_view text);  // "10.0.0.0/8"

  const IP& Addr() const { return ip_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return ip_.IsValid() && bits_ >= 0 && bits_ <= ip_.BitLen(); }
  bool Contains(const IP& ip) const;  // same family only, zones ignored
  Prefix Masked() const;
  std::string String() const;
  bool operator==(const Prefix& o) const = default;

 private:
  IP ip_;
  int bits_ = -1;
};

// A socket address: a network name ("tcp", "udp", "unix", or any custom name) and either an
// address with port or, for Unix sockets and custom addresses, a text of its own.
class Addr {
 public:
  Addr() = default;
  Addr(std::string network, net::AddrPort ap) : network_(std::move(network)), ap_(std::move(ap)) {}
  Addr(std::string network, std::string text, net::AddrPort raw = {})
      : network_(std::move(network)),
        text_(std::move(text)),
        has_text_(true),
        ap_(std::move(raw)) {}
  static Addr TCP(net::AddrPort ap) { return Addr("tcp", std::move(ap)); }
  static Addr UDP(net::AddrPort ap) { return Addr("udp", std::move(ap)); }
  static Addr Unix(std::string path) { return Addr("unix", std::move(path)); }

  const std::string& Network() const { return network_; }
  std::string String() const {
    return has_text_ ? text_ : (ap_.IsValid() ? ap_.String() : std::string());
  }
  const net::AddrPort& AddrPort() const { return ap_; }
  bool IsValid() const { return !network_.empty(); }
  bool operator==(const Addr& o) const = default;

 private:
  std::string network_;
  std::string text_;
  bool has_text_ = false;
  net::AddrPort ap_;
};

// Splits "host:port" (the host may be bracketed), as the usual host-port splitter does:
// "missing port in address", "too many colons in address" and the other texts on failure.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace torvane::net

template <>
struct std::hash<torvane::net::IP> {
  size_t operator()(const torvane::net::IP& ip) const noexcept;
};
template <>
struct std::hash<torvane::net::AddrPort> {
  size_t operator()(const torvane::net::AddrPort& ap) const noexcept;
};
