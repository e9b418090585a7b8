#pragma once
// Case-insensitive regular expressions for the DOMAIN-REGEX and process regex rules: Perl-style
// syntax with look-around, unanchored search, Unicode case folding. Subjects that are not valid
// UTF-8 are searched as they are. A compiled expression is immutable and may be used from many
// tasks at once.
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace torvane::rules::common {

class Regexp {
 public:
  // The engine's own message on a syntax error ("missing closing parenthesis at offset 3").
  static Result<std::shared_ptr<const Regexp>> CompileIgnoreCase(std::string_view pattern);
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the expression matches anywhere in subject; an engine failure (such as the match
  // limit of a runaway expression) is no match.
  bool Search(std::string_view subject) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  Regexp(std::string pattern, void* code) : pattern_(std::move(pattern)), code_(code) {}
  std::string pattern_;
  void* code_;  // pcre2_code_8
};
using RegexpPtr = std::shared_ptr<const Regexp>;

}  // namespace torvane::rules::common
