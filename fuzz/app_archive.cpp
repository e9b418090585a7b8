// Archive extraction over arbitrary bytes, as ZIP, as tar.gz and as gzip: whatever the entries
// say, nothing may land outside the destination folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/bridge/archive.h"
#include "app/bridge/fileio.h"

using namespace torvane::app::bridge;

namespace {

// The number of entries of a folder (without "." and "..").
int Entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (auto* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
  closedir(d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root = [] {
    char tmpl[] = "/tmp/fuzz-archive-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::string input = root + "/input", dest = root + "/dest", out = root + "/out.bin";
  FILE* f = std::fopen(input.c_str(), "wb");
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  ExtractLimits limits{1 << 20};
  for (ArchiveKind kind : {ArchiveKind::kZip, ArchiveKind::kTarGz}) {
    RemoveAll(dest);
    (void)ExtractArchive(kind, input, dest, limits);
    // The root holds the input, the destination and nothing an entry put there.
    if (Entries(root) > 2) std::abort();
  }
  (void)GunzipFile(input, out, limits);
  RemoveAll(dest);
  unlink(out.c_str());
  return 0;
}
