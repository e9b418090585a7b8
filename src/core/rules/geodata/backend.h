#pragma once
// The geo databases of the home folder behind `Backend`: making sure each file exists and is
// valid (downloading it when missing or broken), the list loaders, the site code syntax ("!" in
// front, "@attribute" behind), the matcher caches, and the MMDB lookups.
//
// Compared with a plain download-and-use, two things keep a broken file out: a download counts
// only with a 2xx answer and lands in a temporary file renamed over the target when complete,
// and every copy is verified, a second download too. The caches keep successful builds only.
#include <memory>
#include <string>

#include "core/rules/geodata/geodata.h"

namespace torvane::geodata {

struct Settings {
  bool geodata_mode = false;                              // "geodata-mode": GEOIP from GeoIP.dat
  std::string loader = "memconservative";                 // "geodata-loader"
  std::string matcher = "succinct";                       // "geosite-matcher"
  std::string geoip_url, mmdb_url, asn_url, geosite_url;  // "geox-url"
};

class DefaultBackend;

// The running core's backend over the home folder; Install makes it that core's backend when no
// other one is installed (a test's own backend stays) and returns it.
std::shared_ptr<DefaultBackend> Install();
// Replaces the settings of the installed backend.
void Configure(const Settings& settings);
Settings CurrentSettings();

// Empties the matcher caches (after a database file was replaced).
void ClearGeoSiteCache();
void ClearGeoIPCache();

// Downloads url to path: only a 2xx answer counts; the body goes to a temporary file that
// replaces path when complete (0644).
Error DownloadToPath(const std::string& url, const std::string& path);

// Which kinds rules have asked for since start (the updater refreshes only those).
struct InUse {
  bool geoip = false, geosite = false, asn = false;
};
InUse KindsInUse();

}  // namespace torvane::geodata
