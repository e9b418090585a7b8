// Geo-IP databases over arbitrary bytes: opening them and querying every record layout.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/bridge/mmdb.h"

using namespace torvane;
using namespace torvane::app::bridge;

// Writes each input over one temporary file, named on the first run and reused since the reader
// opens by path, then asks a database that opens for seven record types at four IPv4 and IPv6
// addresses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char tmpl[] = "/tmp/fuzz-mmdb-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    return std::string(tmpl);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data, 1, size, f);
  // Closing flushes the buffered bytes, which must reach the file before it is opened.
  std::fclose(f);
  auto reader = OpenMmdbReader(path);
  if (!reader) return 0;
  for (const char* type :
       {"ASN", "City", "Country", "Domain", "ConnectionType", "AnonymousIP", "Enterprise"}) {
    for (const char* ip : {"1.2.3.4", "81.2.69.1", "::1", "2a01:4f8::1"}) {
      auto r = QueryMmdb(**reader, ip, type);
      if (r) (void)DumpJson(*r);
    }
  }
  return 0;
}
