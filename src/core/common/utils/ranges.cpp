/*
 * Defines the sentinel error that the too-many-ranges error wraps.
 */
#include "core/common/utils/ranges.h"

namespace torvane::utils {

const Error ErrIntRanges = Error::Sentinel("intRanges error");

}  // namespace torvane::utils
