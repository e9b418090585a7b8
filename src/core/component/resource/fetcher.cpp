/*
 * Reads and sets file modification times as wall-clock values, so that the age of a local copy can
 * be compared with the fetcher's clock.
 */
#include "core/component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "core/common/runtime/runtime.h"

namespace torvane::component::resource {

std::optional<WallTime> FileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void TouchFile(const std::string& path, WallTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  // For example, 1500000000 ns splits into 1 s and 500000000 ns.
  ts[0].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ns % 1000000000;
  ts[1] = ts[0];
  // A relative path is resolved against the working directory.
  runtime::RunBlocking([&] { (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0); });
}

}  // namespace torvane::component::resource
