/*
 * Keeps one process-wide geo data backend in an atomic cell. SetBackend replaces it,
 * InstalledBackend returns the cell's content even when null, and CurrentBackend turns null into a
 * shared NoBackend.
 */
#include "core/component/geodata/geodata.h"

#include "core/common/atomic/atomic.h"

namespace torvane::geodata {

const Error ErrNoBackend = Error::Sentinel("geo data is not loaded");

namespace {

// Lets callers work without a null check: loads fail with ErrNoBackend, while the two address
// lookups give empty results.
class NoBackend final : public Backend {
 public:
  Error InitGeoSite() override { return ErrNoBackend; }
  Error InitGeoIP() override { return ErrNoBackend; }
  Error InitASN() override { return ErrNoBackend; }
  bool GeodataMode() const override { return false; }
  Result<SiteMatcherPtr> LoadGeoSiteMatcher(std::string_view) override { return ErrNoBackend; }
  Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view) override { return ErrNoBackend; }
  std::vector<std::string> LookupCode(const net::IP&) override { return {}; }
  std::pair<std::string, std::string> LookupASN(const net::IP&) override { return {}; }
};

// A function-local static is constructed on first use, so other static initializers may call in.
atomic::TypedValue<BackendPtr>& Installed() {
  static atomic::TypedValue<BackendPtr> cell;
  return cell;
}

}  // namespace

void SetBackend(BackendPtr backend) { Installed().Store(std::move(backend)); }

BackendPtr InstalledBackend() { return Installed().Load(); }

BackendPtr CurrentBackend() {
  static const BackendPtr fallback = std::make_shared<NoBackend>();
  BackendPtr b = Installed().Load();
  return b ? b : fallback;
}

}  // namespace torvane::geodata
