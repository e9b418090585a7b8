#pragma once
// `HealthCheck`: the URL tests of one provider's proxies. A run tests the provider's own URL and
// every URL that groups registered (each with its expected status and an optional name filter),
// at most 10 tests in flight; concurrent callers share a run and a run within a second of the
// last one is skipped. With an interval the provider runs the periodic loop (`Process`); in
// lazy mode a tick is skipped unless a group used the provider within the last interval.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/containers/singledo/singledo.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/time.h"
#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"

namespace torvane::adapter::provider {

// The most URL tests one run has in flight.
inline constexpr int64_t kMaxConcurrentTests = 10;
// The time limit of one test when none is configured.
inline constexpr int64_t kDefaultTestTimeoutMs = 5000;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // timeout_ms 0 means 5000. With an empty url there is no interval and no expected status,
  // whatever is passed.
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint64_t timeout_ms,
              uint64_t interval_seconds, bool lazy, utils::IntRanges<uint16_t> expected);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Whether the periodic loop runs (an interval is set).
  bool Auto() const;
  // Records a use of the provider for lazy mode.
  void Touch();
  // Replaces the list under test; a running check keeps the list it began with.
  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  std::vector<constant::ProxyPtr> Proxies() const;
  // One run over every test URL; returns when the run it joined has finished.
  void Check();
  // The periodic loop: one check at once in a task of its own, then one per tick (unless lazy
  // mode skips it) until Close.
  void Process();
  // Adds a group's test URL. A blank URL or the health check's own is ignored; a URL already
  // registered only gains the filter's patterns. A health check without an interval takes the
  // given one.
  void RegisterHealthCheckTask(std::string_view url, const utils::IntRanges<uint16_t>& expected,
                               std::string_view filter, uint64_t interval_seconds);
  // Ends the loop and aborts running tests.
  void Close();

  const std::string& Url() const { return url_; }
  const utils::IntRanges<uint16_t>& ExpectedStatus() const { return expected_; }
  Duration Interval() const;
  bool Lazy() const { return lazy_; }
  Duration Timeout() const { return timeout_; }
  // The registered URLs with their name filters (tests and diagnostics).
  std::map<std::string, std::set<std::string>> ExtraFilters() const;

 private:
  struct ExtraOption {
    utils::IntRanges<uint16_t> expected;
    std::set<std::string> filters;
  };
  struct Run;
  void RunOnce();
  void Execute(Run& run, std::string_view url, const ExtraOption& option);

  ContextPtr ctx_;
  CancelFunc cancel_;
  const std::string url_;
  mutable std::mutex mu_;  // guards extra_ and interval_
  std::map<std::string, ExtraOption> extra_;
  Duration interval_{};
  mutable std::mutex proxies_mu_;
  std::vector<constant::ProxyPtr> proxies_;
  const bool lazy_;
  const utils::IntRanges<uint16_t> expected_;
  std::atomic<int64_t> last_touch_;  // steady-clock ticks; kNever until the first touch
  singledo::Single<std::monostate> single_{seconds(1)};
  const Duration timeout_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                              uint64_t timeout_ms, uint64_t interval_seconds, bool lazy,
                              utils::IntRanges<uint16_t> expected);

}  // namespace torvane::adapter::provider
