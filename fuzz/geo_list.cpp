// GeoIP.dat and GeoSite.dat contents: both loaders (the whole-list decoder from bytes, the
// memory-conserving scanner from a file) must fail cleanly on any input, and what they load must
// build matchers that answer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "core/log/log.h"
#include "core/rules/geodata/geolist.h"
#include "core/rules/geodata/matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  using namespace torvane::geodata;
  static const std::string path = [] {
    log::SetLevel(log::LogLevel::SILENT);
    return "/tmp/fuzz-geo-list-" + std::to_string(::getpid()) + ".dat";
  }();
  std::span<const uint8_t> in(data, size);
  auto standard = *GetGeoDataLoader("standard");
  if (auto d = standard->LoadSiteByBytes(in, "cn"); d.ok()) {
    if (auto m = NewSuccinctMatcherGroup(*d); m.ok()) (void)(*m)->MatchDomain("a.example.cn");
  }
  if (auto c = standard->LoadIPByBytes(in, "cn"); c.ok()) {
    if (auto m = NewGeoIPMatcher(*c); m.ok()) (void)(*m)->MatchIp(*net::IP::Parse("192.0.2.1"));
  }
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    auto mem = *GetGeoDataLoader("memconservative");
    (void)mem->LoadSiteByPath(path, "cn");
    (void)mem->LoadIPByPath(path, "cn");
  }
  return 0;
}
