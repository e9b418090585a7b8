/*
 * Strict decoding in one base64 alphabet, with two wrappers that try several forms in turn and
 * return the first that decodes. Table builds a reverse lookup, and DecodeBase64 checks the text
 * with it before it produces a byte.
 */
#include "core/adapter/convert/base64.h"

#include <array>
#include <cstdint>

namespace torvane::convert {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> Table(std::string_view alphabet) {
  // Bytes outside the alphabet stay at -1. The cast to uint8_t, here and at the lookups, keeps a
  // byte above 127 from becoming a negative index.
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  return t;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view in, B64 alphabet, bool padded) {
  static const auto std_table = Table(kStd);
  static const auto url_table = Table(kURL);
  const auto& table = alphabet == B64::Std ? std_table : url_table;
  std::string symbols;
  symbols.reserve(in.size());
  size_t pad = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (!padded) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad > 0 || table[static_cast<uint8_t>(c)] < 0) return std::nullopt;
    symbols.push_back(c);
  }
  const size_t rem = symbols.size() % 4;
  // One leftover symbol holds 6 bits, too few for a byte. Two leftovers give one byte and three
  // give two.
  if (rem == 1) return std::nullopt;
  if (padded) {
    if ((symbols.size() + pad) % 4 != 0) return std::nullopt;
    if (pad != (rem == 0 ? 0 : 4 - rem)) return std::nullopt;
  }
  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  // Tracing "TWE" (19, 22, 4): after two symbols 12 bits are held and the top 8 give "M"; the
  // third makes 10 bits and gives "a", and the last 2 bits are dropped.
  for (char c : symbols) {
    acc = (acc << 6) | static_cast<uint32_t>(table[static_cast<uint8_t>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<std::string> TryDecodeBase64Bytes(std::string_view in) {
  if (auto raw = DecodeBase64(in, B64::Std, false)) return *raw;
  if (auto padded = DecodeBase64(in, B64::Std, true)) return *padded;
  return Error::New("illegal base64 data");
}

Result<std::string> TryDecodeBase64(std::string_view in) {
  const bool padded = in.size() % 4 == 0;
  if (auto s = DecodeBase64(in, B64::Std, padded)) return *s;
  if (auto u = DecodeBase64(in, B64::URL, padded)) return *u;
  return Error::New("invalid base64-encoded string");
}

std::string URLSafe(std::string_view in) {
  std::string out(in);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace torvane::convert
