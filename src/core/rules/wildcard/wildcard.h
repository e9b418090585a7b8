#pragma once
// Glob matching of names: "*" matches any run of bytes (dots included, the empty run too) and
// "?" exactly one byte. Byte-wise and case-sensitive; callers lower-case both sides when they
// want case to be ignored. Used by DOMAIN-WILDCARD and the process wildcard rules.
#include <string_view>

namespace torvane::wildcard {

bool Match(std::string_view pattern, std::string_view name);

}  // namespace torvane::wildcard
