/*
 * Defines the missing-key sentinel and the non-mapping error once, outside the header's templates.
 */
#include "core/common/containers/orderedmap/orderedmap.h"

namespace torvane::orderedmap {

const Error ErrKeyNotFound = Error::Sentinel("missing key");

Error NotAMappingError(int kind) {
  return Error::New(Format("pipeline must contain YAML mapping, has %v", kind));
}

}  // namespace torvane::orderedmap
