/*
 * Defines the sentinel error Subscribe returns once the source has ended.
 */
#include "core/common/observable/observable.h"

namespace torvane::observable {

const Error ErrObservableClosed = Error::Sentinel("observable is closed");

}  // namespace torvane::observable
