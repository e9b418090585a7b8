#pragma once
// The few Unicode operations that domain names need: lower-casing by code point, the white-space
// test of a name's first and last character, and reversal by code point. Bytes that are not valid
// UTF-8 are treated as single units and kept as they are.
#include <string>
#include <string_view>

namespace torvane::trie {

// Lower-cases every code point (simple Unicode case mapping); ASCII-only text takes a fast path.
std::string ToLower(std::string_view s);
// Whether the first (or last) code point of s is Unicode white space; false for empty text.
bool StartsWithSpace(std::string_view s);
bool EndsWithSpace(std::string_view s);
// The code points of s in reverse order; each multi-byte character keeps its own byte order.
std::string ReverseRunes(std::string_view s);

}  // namespace torvane::trie
