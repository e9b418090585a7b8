#pragma once
// Small text routines shared by the configuration readers, rule sets and load balancing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::utils {

// "value format error, must be string or array"
extern const Error ErrNotStringOrArray;

// A configuration value as a list of texts: a sequence gives each item in its default text
// form, a text gives itself; anything else fails with ErrNotStringOrArray. Node is a document
// node (IsSequence, Items, IsString, Text) whose default text form `Describe(node)` is found by
// argument-dependent lookup.
template <typename Node>
Result<std::vector<std::string>> ToStringSlice(const Node& value) {
  if (value.IsSequence()) {
    std::vector<std::string> out;
    for (const auto& item : value.Items()) out.push_back(Describe(item));
    return out;
  }
  if (value.IsString()) return std::vector<std::string>{value.Text()};
  return ErrNotStringOrArray;
}

// The text without the white space around it (space, tab, CR, LF, VT, FF).
inline std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The text with its characters (UTF-8 code points) in reverse order.
std::string Reverse(std::string_view text);

// A 64-bit hash of the text under a seed drawn at process start: stable within one run only.
uint64_t MapHash(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
// Whether s begins with prefix, ASCII letters of s compared in lower case (prefix is lower case).
inline bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace torvane::utils
