#include "core/tunnel/statistic/manager.h"

#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/common/encoding/json.h"
#include "core/tunnel/statistic/tracker.h"

namespace torvane::tunnel::statistic {

namespace {

// Resident set size of a process from /proc/<pid>/statm, in bytes; 0 on failure.
uint64_t ResidentBytes(int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/statm", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

Json TrackerInfo::ToJson() const {
  Json j = Json::object();
  j["id"] = UUID.String();
  j["metadata"] = Metadata ? Metadata->ToJson() : Json(nullptr);
  j["upload"] = UploadTotal.load();
  j["download"] = DownloadTotal.load();
  j["start"] = FormatRFC3339Nano(Start);
  j["chains"] = Json(static_cast<const std::vector<std::string>&>(Chain));
  j["providerChains"] = ProviderChain.empty()
                            ? Json(nullptr)
                            : Json(static_cast<const std::vector<std::string>&>(ProviderChain));
  j["rule"] = Rule;
  j["rulePayload"] = RulePayload;
  return j;
}

Json Snapshot::ToJson() const {
  Json j = Json::object();
  j["downloadTotal"] = DownloadTotal;
  j["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& c : Connections) list.push_back(c->ToJson());
    j["connections"] = std::move(list);
  }
  j["memory"] = Memory;
  return j;
}

Manager::Manager() : pid_(static_cast<int32_t>(getpid())) {
  ticker_ = Ticker::Every(seconds(1), [this] { Tick(); });
}

void Manager::Tick() {
  uploadBlip_.store(uploadTemp_.exchange(0));
  downloadBlip_.store(downloadTemp_.exchange(0));
}

void Manager::Join(const TrackerPtr& t) {
  auto r = std::make_shared<Registration>();
  r->tracker = t;
  connections_.Store(t->Key(), std::move(r));
}

void Manager::Leave(const Tracker& t) {
  auto [r, ok] = connections_.LoadAndDelete(t.Key());
  if (!ok || !r) return;
  // Let go outside the lock: the last reference may take the connection and its adapter along.
  TrackerPtr gone;
  {
    std::lock_guard lock(r->mu);
    gone.swap(r->tracker);
  }
}

TrackerPtr Manager::Get(const std::string& id) const {
  // Only the canonical text names a connection (the parser also takes other spellings).
  auto key = utils::UUID::Parse(id);
  if (!key.ok() || key->String() != id) return nullptr;
  auto [r, ok] = connections_.Load(*key);
  if (!ok || !r) return nullptr;
  std::lock_guard lock(r->mu);
  return r->tracker;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) const {
  connections_.Range([&](const utils::UUID&, const std::shared_ptr<Registration>& r) {
    TrackerPtr t;
    {
      std::lock_guard lock(r->mu);
      t = r->tracker;
    }
    return !t || visit(t);
  });
}

uint64_t Manager::Memory() {
  if (uint64_t rss = ResidentBytes(pid_); rss != 0) memory_.store(rss);
  return memory_.load();
}

Snapshot Manager::GetSnapshot() const {
  Snapshot s;
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t->Info());
    return true;
  });
  s.UploadTotal = uploadTotal_.load();
  s.DownloadTotal = downloadTotal_.load();
  s.Memory = memory_.load();
  return s;
}

void Manager::ResetStatistic() {
  uploadTemp_.store(0);
  uploadBlip_.store(0);
  uploadTotal_.store(0);
  downloadTemp_.store(0);
  downloadBlip_.store(0);
  downloadTotal_.store(0);
}

void Manager::CloseAll() {
  std::vector<TrackerPtr> all;
  Range([&](const TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (const auto& t : all) t->CloseTracker();
}

utils::CurrentSlot<Manager>& DefaultManagerSlot() {
  // Never destroyed: tasks still running at exit may count into the manager they found.
  static auto* slot = new utils::CurrentSlot<Manager>([] { return std::make_shared<Manager>(); });
  return *slot;
}

// The instance stays alive while it is installed (its core holds it) or for the process (the
// fallback), which is how long the callers' references are used.
Manager& DefaultManager() { return *DefaultManagerSlot().Get(); }

}  // namespace torvane::tunnel::statistic
