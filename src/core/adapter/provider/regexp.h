#pragma once
// Name patterns of groups and providers ("filter", "exclude-filter", health-check filters):
// Perl-style regular expressions with look-around, case-sensitive, searched anywhere in a name.
// Names are UTF-8; a name that is not valid UTF-8 is still searched. A compiled expression is
// immutable and may be used from many tasks at once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/structure/fields.h"

namespace torvane::adapter::provider {

class Regexp {
 public:
  // "invalid regex %q: <the engine's message>" on a syntax error.
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern);
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the expression matches anywhere in subject; an engine failure (such as the match
  // limit of a runaway expression) counts as no match.
  bool Search(std::string_view subject) const;
  // subject with every match replaced by target, searching from the start; target may name
  // captured groups ("$1", "${name}"). The engine's message on a bad target.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view target) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  Regexp(std::string pattern, void* code) : pattern_(std::move(pattern)), code_(code) {}
  std::string pattern_;
  void* code_;  // pcre2_code_8
};
using RegexpPtr = std::shared_ptr<const Regexp>;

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
  static std::string ToText(const torvane::adapter::provider::RegexpPtr& v) { return v ? v->Pattern() : ""; }
};
