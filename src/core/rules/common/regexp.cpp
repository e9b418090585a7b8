/*
 * Compiles rule patterns with case ignored, passing compile errors through unchanged.
 */
#include "core/rules/common/regexp.h"

namespace torvane::rules::common {

Result<RegexpPtr> CompileIgnoreCase(std::string_view pattern) {
  return Regexp::Compile(pattern, {.IgnoreCase = true});
}

}  // namespace torvane::rules::common
