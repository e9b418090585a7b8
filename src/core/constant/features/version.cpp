/*
 * Fills the three version constants during static initialisation from one shared query, so another
 * file's static initialiser may still read them as 0.
 */
#include "core/constant/features/version.h"

#include "platform/api/system.h"

namespace torvane::constant::features {

namespace {
const platform::OsVersion& HostVersion() {
  static const platform::OsVersion v = platform::QueryOsVersion();
  return v;
}
}  // namespace

const uint32_t OsMajorVersion = HostVersion().major;
const uint32_t OsMinorVersion = HostVersion().minor;
const uint32_t OsBuildNumber = HostVersion().build;

}  // namespace torvane::constant::features
