/*
 * Maps the integers of network, inbound kind and address kind to their texts, and a key back to
 * its inbound kind. The first two use tables indexed by the enum value, so entries must stay in
 * enum order. Values outside get a fallback text.
 */
#include "core/constant/network.h"

#include <array>

namespace torvane::constant {

namespace {

constexpr std::array<std::string_view, 3> kNetWorkTexts = {"tcp", "udp", "all"};

// text is what String prints and key is what ParseType accepts: "Socks5" against "SOCKS5".
struct TypeEntry {
  std::string_view text;
  std::string_view key;
};
constexpr std::array<TypeEntry, 20> kTypeTexts = {{
    {"HTTP", "HTTP"},
    {"HTTPS", "HTTPS"},
    {"Socks4", "SOCKS4"},
    {"Socks5", "SOCKS5"},
    {"ShadowSocks", "SHADOWSOCKS"},
    {"Snell", "SNELL"},
    {"Vmess", "VMESS"},
    {"Vless", "VLESS"},
    {"Redir", "REDIR"},
    {"TProxy", "TPROXY"},
    {"Trojan", "TROJAN"},
    {"Tunnel", "TUNNEL"},
    {"Tun", "TUN"},
    {"Tuic", "TUIC"},
    {"Hysteria2", "HYSTERIA2"},
    {"AnyTLS", "ANYTLS"},
    {"Mieru", "MIERU"},
    {"Sudoku", "SUDOKU"},
    {"TrustTunnel", "TRUSTTUNNEL"},
    {"Inner", "INNER"},
}};

// The texts here are plain letters, so quoting needs no escaping.
std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

}  // namespace

std::string_view NetWork::String() const {
  // The value is signed and can be built from any integer, so both ends are checked before
  // indexing.
  if (value >= 0 && value < static_cast<int64_t>(kNetWorkTexts.size())) return kNetWorkTexts[value];
  return "invalid";
}

std::string NetWork::MarshalJSON() const { return Quoted(String()); }

std::string_view Type::String() const {
  if (value >= 0 && value < static_cast<int64_t>(kTypeTexts.size())) return kTypeTexts[value].text;
  return "Unknown";
}

std::string Type::MarshalJSON() const { return Quoted(String()); }

Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypeTexts.size(); ++i)
    if (kTypeTexts[i].key == text) return Type(static_cast<int64_t>(i));
  return Error::New("unknown type: " + std::string(text));
}

std::string_view AddrType::String() const {
  // The codes 1, 3 and 4 leave a gap, and a default-built value of 0 prints "Unknown".
  switch (value) {
    case IPv4: return "IPv4";
    case DomainName: return "DomainName";
    case IPv6: return "IPv6";
    default: return "Unknown";
  }
}

}  // namespace torvane::constant
