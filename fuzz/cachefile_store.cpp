// The cache file as found on disk: any bytes are checked page by page before the store maps
// them. The check and the salvage of a damaged file must never read out of bounds, and a file
// that passes the check must open and read without the store faulting.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/component/cachefile/cachefile.h"
#include "core/component/cachefile/store_check.h"
#include "core/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  using namespace torvane::component::cachefile;
  static const std::string dir = [] {
    log::SetLevel(log::LogLevel::SILENT);
    std::string d = "/tmp/fuzz-cachefile-" + std::to_string(::getpid());
    (void)std::system(("mkdir -p " + d).c_str());
    return d;
  }();
  const std::string path = dir + "/cache.db";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove(e, ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool sound = !CheckStoreFile(fd);
  StoreRecords readable = ReadableRecords(fd);
  ::close(fd);
  (void)readable;
  if (sound && size > 0) {
    CacheFile cf(path);
    (void)cf.SelectedMap();
    (void)cf.GetStorage("dashboard");
    (void)cf.GetSubscriptionInfo("provider");
    (void)cf.FakeIpStore().GetByHost("example.com");
    (void)cf.SetSelected("group", "member");
  }
  return 0;
}
