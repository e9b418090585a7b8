#pragma once
// The kind of an outbound adapter or proxy group. Each adapter and group sets its own kind when
// it is built; there is no parser. Prints "Unknown" outside the table.
#include <cstdint>
#include <string_view>

namespace torvane::constant {

struct AdapterType {
  enum : int64_t {
    Direct = 0,
    Reject,
    RejectDrop,
    Compatible,
    Pass,
    PassRule,
    Dns,
    Relay,
    Selector,
    Fallback,
    URLTest,
    LoadBalance,
    Shadowsocks,
    ShadowsocksR,
    Snell,
    Socks5,
    Http,
    Vmess,
    Vless,
    Trojan,
    Hysteria,
    Hysteria2,
    WireGuard,
    Tuic,
    Ssh,
    Mieru,
    AnyTLS,
    Sudoku,
    Masque,
    TrustTunnel,
    OpenVPN,
    Tailscale,
    GostRelay,
  };
  int64_t value = Direct;

  constexpr AdapterType() = default;
  constexpr AdapterType(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
};

}  // namespace torvane::constant
