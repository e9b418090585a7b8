#pragma once
// The core's one regular-expression engine (PCRE2): Perl-style syntax with look-around,
// unanchored search, UTF-8 subjects (a subject that is not valid UTF-8 is still searched). The
// rules (DOMAIN-REGEX, process regexes) and the name filters of groups and providers use it.
//
// Every search runs under the same limits, because both a pattern from a configuration and a
// subject from outside (a name in downloaded content, the host a client asked for) may be
// hostile: past kMatchLimit steps, kMatchLimit levels of nesting or kHeapLimitKiB of
// backtracking memory a search ends as no match, instead of holding the connection or the
// group that asked for seconds. A sound pattern needs a few hundred steps for a name.
//
// A compiled expression is immutable and may be used from many tasks at once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::regexp {

inline constexpr uint32_t kMatchLimit = 100'000;
inline constexpr uint32_t kHeapLimitKiB = 8 * 1024;

struct Options {
  // Case-insensitive, with Unicode case folding.
  bool IgnoreCase = false;
  // \w, \d, [[:alpha:]] and the like see the letters and digits of every script, not ASCII only.
  bool UnicodeClasses = false;
};

class Regexp;
using RegexpPtr = std::shared_ptr<const Regexp>;

class Regexp {
 public:
  // The engine's message and the offset on a syntax error ("missing closing parenthesis at
  // offset 3").
  static Result<RegexpPtr> Compile(std::string_view pattern, Options options = {});
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the expression matches anywhere in subject; a search past the limits is no match.
  bool Search(std::string_view subject) const;
  // subject with every match replaced by target, searching from the start; target may name
  // captured groups ("$1", "${name}"). The engine's message on a bad target or a search past
  // the limits.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view target) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  Regexp(std::string pattern, void* code) : pattern_(std::move(pattern)), code_(code) {}
  std::string pattern_;
  void* code_;  // pcre2_code_8
};

}  // namespace torvane::regexp
