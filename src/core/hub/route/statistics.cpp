/*
 * Adapts the tunnel's statistics manager to the interface the API routes read, forwarding each
 * call to it. Only a reference is held, so the manager must outlive the source.
 */
#include "core/hub/route/statistics.h"

#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"

namespace torvane::hub::route {

namespace {

class ManagerStatistics final : public StatisticsSource {
 public:
  explicit ManagerStatistics(tunnel::statistic::Manager& m) : m_(m) {}
  Json Snapshot() override { return m_.GetSnapshot().ToJson(); }
  void CloseAll() override { m_.CloseAll(); }
  void Close(const std::string& id) override {
    // An id the manager no longer knows is ignored.
    if (auto t = m_.Get(id)) t->CloseTracker();
  }
  TrafficNow Traffic() override {
    auto [up, down] = m_.Now();
    auto [up_total, down_total] = m_.Total();
    // Filled by position: all four are int64_t, so a swapped pair would still compile.
    return {up, down, up_total, down_total};
  }
  uint64_t Memory() override { return m_.Memory(); }

 private:
  tunnel::statistic::Manager& m_;
};

}  // namespace

std::shared_ptr<StatisticsSource> NewManagerStatistics(tunnel::statistic::Manager& manager) {
  return std::make_shared<ManagerStatistics>(manager);
}

}  // namespace torvane::hub::route
