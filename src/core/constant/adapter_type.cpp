/*
 * Turns an adapter kind into its display text by using the numeric value as an index into a fixed
 * table.
 */
#include "core/constant/adapter_type.h"

#include <array>

namespace torvane::constant {

namespace {
// Entry i is the text of enum value i, so a new kind takes the same position in both lists. The
// array size must grow with it: a size larger than the list leaves empty texts at the end.
constexpr std::array<std::string_view, 33> kAdapterTypeTexts = {
    "Direct",      "Reject",       "RejectDrop", "Compatible", "Pass",      "PassRule",
    "Dns",         "Relay",        "Selector",   "Fallback",   "URLTest",   "LoadBalance",
    "Shadowsocks", "ShadowsocksR", "Snell",      "Socks5",     "Http",      "Vmess",
    "Vless",       "Trojan",       "Hysteria",   "Hysteria2",  "WireGuard", "Tuic",
    "Ssh",         "Mieru",        "AnyTLS",     "Sudoku",     "Masque",    "TrustTunnel",
    "OpenVPN",     "Tailscale",    "GostRelay",
};
}  // namespace

std::string_view AdapterType::String() const {
  if (value >= 0 && value < static_cast<int64_t>(kAdapterTypeTexts.size()))
    return kAdapterTypeTexts[value];
  return "Unknown";
}

}  // namespace torvane::constant
