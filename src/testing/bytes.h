#pragma once
// Byte views of text and back, for tests that write literals to connections and compare what
// came out.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace torvane::testing {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace torvane::testing
