#pragma once
// Byte views of text and back, and hex, for tests that write literals to connections and compare
// what came out.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace torvane::testing
