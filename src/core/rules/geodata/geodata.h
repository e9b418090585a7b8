#pragma once
// The geo databases as the rules see them: geo-site lists (domain matchers by code), geo-IP
// lists (address matchers by code) in geodata mode, and the MMDB country and ASN readers.
// Rules keep only codes and fetch matchers here at each use, so a reloaded database takes
// effect without rebuilding rules.
//
// The loaders themselves (file formats, downloads, caches) live behind `Backend`, which the
// geo-data layer installs with `SetBackend`. Until one is installed every initialisation fails
// with ErrNoBackend, so rules that need a database refuse to load instead of silently never
// matching.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/common/utils/current.h"
#include "core/constant/matcher.h"

namespace torvane::geodata {

// "geo data is not loaded"
extern const Error ErrNoBackend;

// A geo-site matcher: MatchDomain answers for one host, Count is its number of records.
class SiteMatcher : public constant::DomainMatcher {
 public:
  virtual int64_t Count() const = 0;
};
using SiteMatcherPtr = std::shared_ptr<const SiteMatcher>;

// A geo-IP list matcher of geodata mode.
class IPMatcher : public constant::IpMatcher {
 public:
  virtual int64_t Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Make the database ready (present, downloaded when missing); errors fail the rule.
  virtual Error InitGeoSite() = 0;
  virtual Error InitGeoIP() = 0;
  virtual Error InitASN() = 0;
  // True when geo-IP codes are answered from the address lists rather than the MMDB database.
  virtual bool GeodataMode() const = 0;
  // The cached matcher of a code (the code syntax is the loader's).
  virtual Result<SiteMatcherPtr> LoadGeoSiteMatcher(std::string_view code) = 0;
  virtual Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) = 0;
  // MMDB country codes of an address (lower case), possibly none.
  virtual std::vector<std::string> LookupCode(const net::IP& ip) = 0;
  // MMDB autonomous-system number (decimal text) and organisation of an address.
  virtual std::pair<std::string, std::string> LookupASN(const net::IP& ip) = 0;
};
using BackendPtr = std::shared_ptr<Backend>;

// The backend of one core (see hub::Core) and the home-folder backend Install made for it (with
// the matchers it loaded); a process without a core gets one record made at first use.
struct BackendState;  // geodata.cpp
std::shared_ptr<BackendState> NewBackendState();
utils::CurrentSlot<BackendState>& BackendSlot();
// The running core's home-folder backend; made by make at the first call.
BackendPtr OwnBackend(BackendPtr (*make)());

// Installs the running core's backend (none: the fallback that fails with ErrNoBackend).
void SetBackend(BackendPtr backend);
// Never none.
BackendPtr CurrentBackend();
// The installed backend, or none.
BackendPtr InstalledBackend();

inline Error InitGeoSite() { return CurrentBackend()->InitGeoSite(); }
inline Error InitGeoIP() { return CurrentBackend()->InitGeoIP(); }
inline Error InitASN() { return CurrentBackend()->InitASN(); }
inline bool GeodataMode() { return CurrentBackend()->GeodataMode(); }
inline Result<SiteMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
  return CurrentBackend()->LoadGeoSiteMatcher(code);
}
inline Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  return CurrentBackend()->LoadGeoIPMatcher(code);
}

}  // namespace torvane::geodata
