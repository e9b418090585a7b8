#pragma once
// Facts about the host system that the core reads once at start.
#include <cstdint>
#include <string>

#include "core/common/runtime/error.h"

namespace torvane::platform {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// The running system's version: on Linux the kernel release ("6.1.0-18-amd64" gives 6, 1, 0).
// Fields that cannot be read stay 0.
OsVersion QueryOsVersion();

// The current user's home folder, or an error when the system does not name one.
Result<std::string> UserHomeDir();

}  // namespace torvane::platform
