/*
 * Converts integers to and from big-endian bytes and lowers ASCII letters; callers supply 4 or 8
 * accessible bytes.
 */
#pragma once
// Small helpers of the Sudoku files: big-endian integers and ASCII lower case.
#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::transport::sudoku {

inline void PutU32(uint8_t* b, uint32_t v) {
  // Filled from the last byte back: 0x01020304 is stored as 1, 2, 3, 4.
  for (int i = 3; i >= 0; i--, v >>= 8) b[i] = static_cast<uint8_t>(v);
}
inline void PutU64(uint8_t* b, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) b[i] = static_cast<uint8_t>(v);
}
inline uint32_t GetU32(const uint8_t* b) {
  // Widened before shifting, as a promoted int would overflow for b[0] >= 0x80.
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}
inline uint64_t GetU64(const uint8_t* b) {
  return static_cast<uint64_t>(GetU32(b)) << 32 | GetU32(b + 4);
}
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace torvane::transport::sudoku
