// MMDB databases from the fuzzer's bytes: opening must fail cleanly or give a reader whose
// country and ASN lookups never read outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/log/log.h"
#include "core/rules/geodata/mmdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  static const std::string path = [] {
    log::SetLevel(log::LogLevel::SILENT);
    return "/tmp/fuzz-mmdb-" + std::to_string(::getpid()) + ".mmdb";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto r = geodata::mmdb::Reader::Open(path);
  if (!r.ok()) return 0;
  for (const char* ip : {"192.0.2.1", "2001:db8::1", "1.1.1.1"}) {
    (void)(*r)->LookupCode(*net::IP::Parse(ip));
    (void)(*r)->LookupASN(*net::IP::Parse(ip));
  }
  return 0;
}
