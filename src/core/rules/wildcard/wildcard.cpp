#include "core/rules/wildcard/wildcard.h"

#include <cstddef>

namespace torvane::wildcard {

// Greedy scan with one back-tracking point: the last "*" seen and where in the name it began to
// match. Linear in practice and never worse than pattern length times name length.
bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*" || pattern == name) return true;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, n = 0, star = kNone, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star == kNone) {
      return false;
    } else {
      p = star + 1;
      n = ++mark;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace torvane::wildcard
