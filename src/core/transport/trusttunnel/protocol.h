#pragma once
// What the TrustTunnel client and server share: the CONNECT request every stream opens with,
// its User-Agent and Proxy-Authorization, the pseudo-hosts that choose the kind of stream, and
// the 16-byte address field of the datagram and echo frames.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/net/addr.h"

namespace torvane::transport::trusttunnel {

// Authorities that are no host:port target (they carry no port, so no real target can take
// them). The server compares them byte for byte; anything else is a TCP target.
inline constexpr std::string_view kUDPHost = "_udp2";
inline constexpr std::string_view kICMPHost = "_icmp";
inline constexpr std::string_view kHealthCheckHost = "_check";

// The lower-case name of the platform the core runs on.
inline constexpr std::string_view kPlatformName = "linux";

enum class StreamKind { TCP, UDP, ICMP, HealthCheck };

// The "User-Agent" of a stream: "linux vostrel/1.10.0" for TCP, "linux _udp2", "linux _icmp",
// and "linux" alone for a health check.
std::string UserAgent(StreamKind kind);

// The whole "Proxy-Authorization" value: "Basic " and the padded base64 of "user:password".
std::string BuildAuth(std::string_view user, std::string_view password);

struct Credentials {
  std::string user;
  std::string password;
};
// A "Basic" value (the word in any case, then one blank) whose padded base64 decodes to a text
// with a colon: the user before the first colon, the password after it. nullopt otherwise.
std::optional<Credentials> ParseBasicAuth(std::string_view value);

// The 16-byte address field: IPv6 as its bytes, IPv4 behind 12 zero bytes. Reading gives IPv4
// when the first 12 bytes are zero and the last four are not 0.0.0.1 (which reads as ::1).
std::array<uint8_t, 16> BuildPaddingIP(const net::IP& ip);
net::IP Parse16BytesIP(std::span<const uint8_t, 16> b);

// True when both texts are equal, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace torvane::transport::trusttunnel
