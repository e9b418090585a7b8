/*
 * Keeps the backend that the geo lookups go through. Each core's record holds the installed
 * backend and the home-folder one; lookups take the installed one, or a fallback whose loads fail
 * with ErrNoBackend.
 */
#include "core/rules/geodata/geodata.h"

#include <mutex>

#include "core/common/atomic/atomic.h"

namespace torvane::geodata {

const Error ErrNoBackend = Error::Sentinel("geo data is not loaded");

namespace {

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

}  // namespace

// The two can differ: a test may install its own backend while `own` still keeps the home-folder
// one.
struct BackendState {
  atomic::TypedValue<BackendPtr> installed;
  std::mutex own_mu;
  BackendPtr own;
};

std::shared_ptr<BackendState> NewBackendState() { return std::make_shared<BackendState>(); }

utils::CurrentSlot<BackendState>& BackendSlot() {
  // Never destroyed: rule matches may still read it while the process ends.
  static auto* slot = new utils::CurrentSlot<BackendState>(NewBackendState);
  return *slot;
}

// The lock is held while make runs, so concurrent first calls build one backend; make must not
// call back in here. A backend already installed stays, yet the caller still gets its own.
BackendPtr OwnBackend(BackendPtr (*make)()) {
  const std::shared_ptr<BackendState> state = BackendSlot().Get();
  std::lock_guard lk(state->own_mu);
  if (!state->own) state->own = make();
  if (!state->installed.Load()) state->installed.Store(state->own);
  return state->own;
}

void SetBackend(BackendPtr backend) { BackendSlot().Get()->installed.Store(std::move(backend)); }

BackendPtr InstalledBackend() { return BackendSlot().Get()->installed.Load(); }

BackendPtr CurrentBackend() {
  // Leaked on purpose: tasks may still take it while static objects are destroyed at exit.
  static const auto* fallback = new BackendPtr(std::make_shared<NoBackend>());
  // One load serves both test and return, so a backend removed in between can't yield null.
  BackendPtr b = InstalledBackend();
  return b ? b : *fallback;
}

}  // namespace torvane::geodata
