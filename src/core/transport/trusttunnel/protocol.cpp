/*
 * Turns credentials, stream kinds and addresses into their wire form and back, with no state kept
 * between calls. BuildAuth and ParseBasicAuth are opposite directions over the private base64
 * pair, and BuildPaddingIP and Parse16BytesIP do the same for the address field. Malformed
 * credentials come back as nullopt, so a caller has one failure to handle.
 */
#include "core/transport/trusttunnel/protocol.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/constant/version.h"

namespace torvane::transport::trusttunnel {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Three bytes are packed into 24 bits and cut into four 6-bit indexes, so "a:b" gives "YTpi". A
// remainder of one or two bytes is padded to a full group: "a" gives "YQ==".
std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict standard base64 with padding: whole groups of four, '=' only at the end, and the bits
// a padded group leaves over must be zero.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is looked for in the last group alone; a '=' anywhere else reaches B64Value, which
    // has no value for it, and the text is refused.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = B64Value(in[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | uint32_t(d);
    }
    // "YQ==" packs to 0x610000 and passes, while "YR==" packs to 0x611000 and is refused, so each
    // byte string has just one accepted encoding.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
    out += char(v >> 16);
    if (pad < 2) out += char(v >> 8);
    if (pad < 1) out += char(v);
  }
  return out;
}

}  // namespace

std::string UserAgent(StreamKind kind) {
  std::string ua(kPlatformName);
  switch (kind) {
    case StreamKind::TCP:
      ua += ' ';
      ua += constant::CoreName;
      ua += '/';
      ua += constant::CoreVersion;
      break;
    case StreamKind::UDP:
      ua += ' ';
      ua += kUDPHost;
      break;
    case StreamKind::ICMP:
      ua += ' ';
      ua += kICMPHost;
      break;
    case StreamKind::HealthCheck: break;
  }
  return ua;
}

// The user must hold no colon: user "a:b" with password "c" would be parsed back as user "a" with
// password "b:c".
std::string BuildAuth(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return "Basic " + EncodeBase64(plain);
}

std::optional<Credentials> ParseBasicAuth(std::string_view value) {
  constexpr std::string_view prefix = "basic ";
  if (value.size() <= 5 || value.size() < prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return std::nullopt;
  }
  auto decoded = DecodeBase64(value.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  // Splitting at the first colon lets a password contain more of them. Either half may be empty.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::array<uint8_t, 16> BuildPaddingIP(const net::IP& ip) {
  std::array<uint8_t, 16> out{};
  if (ip.Is4()) {
    auto b = ip.As4();
    std::memcpy(out.data() + 12, b.data(), 4);
  } else if (ip.Is6()) {
    out = ip.As16();
  }
  return out;
}

net::IP Parse16BytesIP(std::span<const uint8_t, 16> b) {
  bool zero12 = true;
  for (size_t i = 0; i < 12; ++i) zero12 = zero12 && b[i] == 0;
  const bool one = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  if (zero12 && !one) return net::IP::V4(std::span<const uint8_t, 4>(b.data() + 12, 4));
  return net::IP::V6(b);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths differ in the clear (a password's length is no secret worth a padded compare),
  // the bytes are compared whole.
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without a call, as an empty view may carry a null pointer.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace torvane::transport::trusttunnel
