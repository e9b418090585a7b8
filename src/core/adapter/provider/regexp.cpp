/*
 * Compiles name patterns and searches them in proxy names. Option decoding and backquote-separated
 * lists both go through CompilePattern, so they share one set of options and one error text.
 */
#include "core/adapter/provider/regexp.h"

#include "core/common/encoding/format.h"

namespace torvane::adapter::provider {

Result<RegexpPtr> CompilePattern(std::string_view pattern) {
  auto re = Regexp::Compile(pattern, {.UnicodeClasses = true});
  if (!re.ok()) return Errorf("invalid regex %q: %s", pattern, re.error().Text());
  return re;
}

Result<std::vector<RegexpPtr>> CompilePatterns(std::string_view text) {
  std::vector<RegexpPtr> out;
  if (text.empty()) return out;
  size_t start = 0;
  // The loop runs one step past the last character so that the end closes the final piece: "a`b"
  // gives "a" at 1 and "b" at 3, and "a`" gives "a" and an empty pattern.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != '`') continue;
    auto re = CompilePattern(text.substr(start, i - start));
    if (!re.ok()) return re.error();
    out.push_back(*re);
    start = i + 1;
  }
  return out;
}

// An empty list matches nothing, so callers must treat "no filter" separately.
bool MatchAny(const std::vector<RegexpPtr>& patterns, std::string_view name) {
  for (const auto& p : patterns)
    if (p->Search(name)) return true;
  return false;
}

}  // namespace torvane::adapter::provider

namespace torvane::structure {
Error TextCodec<adapter::provider::RegexpPtr>::FromText(std::string_view text,
                                                        adapter::provider::RegexpPtr& out) {
  auto re = adapter::provider::CompilePattern(text);
  if (!re.ok()) return re.error();
  out = *re;
  return Error();
}
}  // namespace torvane::structure
