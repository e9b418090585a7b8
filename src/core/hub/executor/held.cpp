/*
 * Keeps applied settings in a record of separately locked cells, reached through a slot, so each
 * call acts on whichever record is installed at that moment. Readers get copies and writers put in
 * whole values; the geo and TUIC cells share no lock. The two QUIC switches sit outside the record
 * as atomics that only go from false to true.
 */
#include "core/hub/executor/held.h"

#include <atomic>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/listener/listener.h"
#include "core/log/log.h"

namespace torvane::hub::executor::held {

// A value replaced whole under its lock.
template <typename T>
class Cell {
 public:
  explicit Cell(T initial = T{}) : value_(std::move(initial)) {}
  T Get() const {
    std::lock_guard lk(mu_);
    // The copy is made before the guard unlocks, so a reader cannot see a half-written value.
    return value_;
  }
  void Set(T v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

struct Settings {
  Cell<GeoSettings> geo;
  Cell<config::TuicServer> tuic;
};

std::shared_ptr<Settings> NewSettings() { return std::make_shared<Settings>(); }

utils::CurrentSlot<Settings>& SettingsSlot() {
  // Never destroyed: relay tasks may still read the settings while the process ends.
  static auto* slot = new utils::CurrentSlot<Settings>(NewSettings);
  return *slot;
}

namespace {
Settings& S() { return *SettingsSlot().Get(); }

// The QUIC switches belong to the process, not to a core: the library reads them once.
std::atomic<bool> g_quic_gso_off{false};
std::atomic<bool> g_quic_ecn_off{false};
}  // namespace

GeoSettings Geo() { return S().geo.Get(); }

void SetGeodata(std::string loader, std::string matcher, config::GeoXUrl urls) {
  GeoSettings g = S().geo.Get();
  // Only this short name is rewritten; other loader text, known or not, is stored as given.
  g.loader = loader == "memc" ? "memconservative" : std::move(loader);
  g.matcher = matcher == "mph" || matcher == "hybrid" ? "mph" : "succinct";
  g.urls = std::move(urls);
  S().geo.Set(std::move(g));
}

bool QUICDisableGSO() { return g_quic_gso_off.load(); }
bool QUICDisableECN() { return g_quic_ecn_off.load(); }
void DisableQUICGSO() { g_quic_gso_off.store(true); }
void DisableQUICECN() { g_quic_ecn_off.store(true); }

std::string NTPAddress(const std::string& server, int64_t port) {
  // "::1" with port 123 must become "[::1]:123", or its own colons would run into the port's.
  if (server.find(':') == std::string::npos) return Format("%s:%d", server, port);
  return Format("[%s]:%d", server, port);
}

config::TuicServer TuicConf() { return S().tuic.Get(); }

void ReCreateTuic(config::TuicServer tuic, const constant::TunnelPtr& tunnel) {
  listener::ReCreateTuic(tuic, tunnel);
  // Moved last, because the call above still reads it.
  S().tuic.Set(std::move(tuic));
}

}  // namespace torvane::hub::executor::held
