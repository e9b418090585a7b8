#pragma once
// Name patterns of groups and providers ("filter", "exclude-filter", health-check filters):
// the core's regular expressions (core/common/regexp), case-sensitive, with Unicode classes so
// that \w sees the letters of names written in any script, searched anywhere in a name under the
// engine's limits.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/encoding/structure/fields.h"
#include "core/common/regexp/regexp.h"
#include "core/common/runtime/error.h"

namespace torvane::adapter::provider {

using Regexp = regexp::Regexp;
using RegexpPtr = regexp::RegexpPtr;

// "invalid regex %q: <the engine's message>" on a syntax error.
Result<RegexpPtr> CompilePattern(std::string_view pattern);

// Splits text at every backquote "`" and compiles every piece, the empty piece included (it
// matches every name). An empty text gives no patterns.
Result<std::vector<RegexpPtr>> CompilePatterns(std::string_view text);

// Whether any of the patterns matches the name.
bool MatchAny(const std::vector<RegexpPtr>& patterns, std::string_view name);

}  // namespace torvane::adapter::provider

// Option records hold compiled patterns, decoded from their text.
template <>
struct torvane::structure::TextCodec<torvane::adapter::provider::RegexpPtr> {
  static constexpr std::string_view kName = "Regexp";
  static Error FromText(std::string_view text, torvane::adapter::provider::RegexpPtr& out);
  static std::string ToText(const torvane::adapter::provider::RegexpPtr& v) {
    return v ? v->Pattern() : "";
  }
};
