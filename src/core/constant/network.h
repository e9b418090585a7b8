#pragma once
// The network of a flow, the inbound kind of a connection and the address kind of a destination.
// Each is a small integer with one fixed text per value and a fallback text outside the table.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::constant {

// The network of a flow: tcp, udp or all. Prints "invalid" outside the table.
struct NetWork {
  enum : int64_t { TCP = 0, UDP = 1, ALLNet = 2 };
  int64_t value = TCP;

  constexpr NetWork() = default;
  constexpr NetWork(int64_t v) : value(v) {}  // NOLINT: behaves like the integer it is
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
  // The text as a JSON string, quotes included.
  std::string MarshalJSON() const;
};

// The inbound kind of a connection. Prints "Unknown" outside the table.
struct Type {
  enum : int64_t {
    HTTP = 0,
    HTTPS,
    SOCKS4,
    SOCKS5,
    SHADOWSOCKS,
    SNELL,
    VMESS,
    VLESS,
    REDIR,
    TPROXY,
    TROJAN,
    TUNNEL,
    TUN,
    TUIC,
    HYSTERIA2,
    ANYTLS,
    MIERU,
    SUDOKU,
    TRUSTTUNNEL,
    // Connections that the core itself opens through its own tunnel (its downloads, for example).
    INNER,
  };
  int64_t value = HTTP;

  constexpr Type() = default;
  constexpr Type(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
  std::string MarshalJSON() const;
};

// Exact, case-sensitive match against the upper-case keys ("SOCKS5", "INNER", ...);
// "unknown type: <text>" otherwise.
Result<Type> ParseType(std::string_view text);

// The address kind of a destination, with the codes of the SOCKS address type byte.
// Prints "Unknown" outside the table.
struct AddrType {
  enum : uint8_t { IPv4 = 1, DomainName = 3, IPv6 = 4 };
  uint8_t value = 0;

  constexpr AddrType() = default;
  constexpr AddrType(uint8_t v) : value(v) {}  // NOLINT
  constexpr operator uint8_t() const { return value; }

  std::string_view String() const;
};

}  // namespace torvane::constant
