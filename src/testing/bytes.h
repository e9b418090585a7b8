#pragma once
// Byte views of text and back, and hex, for tests that write literals to connections and compare
// what came out.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::testing {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Lower-case hex of bytes, the form reference vectors are written in.
inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) s += kDigits[c >> 4], s += kDigits[c & 15];
  return s;
}

// The bytes that hex digits (either case, in pairs) stand for; a last lone digit is dropped.
inline std::vector<uint8_t> Unhex(std::string_view h) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out;
  out.reserve(h.size() / 2);
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  return out;
}

// n pseudo-random bytes, the same for one seed: a long stream in which a lost, repeated or
// shifted chunk does not match.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 12345) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed;
  for (auto& b : out) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return out;
}

}  // namespace torvane::testing
