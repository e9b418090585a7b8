/*
 * Defines the two shared error values for malformed binary set images.
 */
#include "core/rules/trie/image_io.h"

namespace torvane::trie {

const Error ErrVersionInvalid = Error::Sentinel("version is invalid");
const Error ErrLengthInvalid = Error::Sentinel("length is invalid");

}  // namespace torvane::trie
