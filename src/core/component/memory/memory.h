#pragma once
// The memory use of a process, for the statistics manager. Read from /proc/<pid>/statm: the
// resident set and the whole virtual size.
#include <cstdint>

#include "core/common/runtime/error.h"

namespace torvane::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // JSON "rss": resident bytes
  uint64_t VMS = 0;  // JSON "vms": virtual bytes
};

Result<MemoryInfoStat> GetMemoryInfo(int pid);

}  // namespace torvane::memory
