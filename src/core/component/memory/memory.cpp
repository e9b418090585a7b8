/*
 * Turns the first two fields of a process's statm file, which count pages, into byte figures by
 * multiplying each with the system page size.
 */
#include "core/component/memory/memory.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace torvane::memory {

Result<MemoryInfoStat> GetMemoryInfo(int pid) {
  if (pid <= 0) return ErrnoError(EINVAL);
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  if (!f) return ErrnoError(errno != 0 ? errno : ESRCH);
  uint64_t size = 0, resident = 0;
  if (!(f >> size >> resident)) return ErrnoError(EINVAL);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, a resident count of 3 gives 12288 bytes.
  return MemoryInfoStat{resident * page, size * page};
}

}  // namespace torvane::memory
