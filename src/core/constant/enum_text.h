#pragma once
// Table helpers for the enumerations' text forms (internal to the constant folders).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace torvane::constant {

// The text of value in table, or fallback outside it.
template <size_t N>
constexpr std::string_view TextOf(const std::array<std::string_view, N>& table, int64_t value,
                                  std::string_view fallback) {
  return value >= 0 && value < static_cast<int64_t>(N) ? table[value] : fallback;
}

// ASCII lower case; the enumeration texts are ASCII.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The index of the entry whose lower-case form equals the lower-cased text.
inline std::optional<int64_t> LookupFolded(std::span<const std::string_view> table,
                                           std::string_view text) {
  for (size_t i = 0; i < table.size(); ++i) {
    std::string_view key = table[i];
    if (key.size() != text.size()) continue;
    bool same = true;
    for (size_t j = 0; j < key.size() && same; ++j)
      same = LowerAscii(key[j]) == LowerAscii(text[j]);
    if (same) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace torvane::constant
