#pragma once
// Domain-name validation and splitting shared by the domain trie, the domain set and the
// configuration reader's nameserver policies.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::trie {

// "invalid domain": the name does not validate (Insert of the trie).
extern const Error ErrInvalidDomain;

// Validates and splits a name into its labels, lower-cased, left to right. Invalid: a trailing
// ".", a leading or trailing white-space character, the empty name, and an empty label anywhere
// but first (".example.com" is valid and yields "", "example", "com"). `ok` is false when invalid.
struct SplitDomain {
  std::vector<std::string> parts;
  bool ok = false;
};
SplitDomain ValidAndSplitDomain(std::string_view domain);

}  // namespace torvane::trie
