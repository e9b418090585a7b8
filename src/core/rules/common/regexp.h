#pragma once
// Case-insensitive regular expressions for the DOMAIN-REGEX and process regex rules: the core's
// engine (core/common/regexp) with Unicode case folding, under its search limits.
#include <string_view>

#include "core/common/regexp/regexp.h"
#include "core/common/runtime/error.h"

namespace torvane::rules::common {

using Regexp = regexp::Regexp;
using RegexpPtr = regexp::RegexpPtr;

// The engine's own message on a syntax error ("missing closing parenthesis at offset 3").
Result<RegexpPtr> CompileIgnoreCase(std::string_view pattern);

}  // namespace torvane::rules::common
