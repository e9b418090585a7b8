/*
 * Runs URL tests over a provider's proxy list, either on request or from a timed loop. Process
 * waits out the ticks and calls Check, Check goes through single_ to RunOnce, and RunOnce calls
 * Execute for the provider's own URL and then for a copy of the registered ones. Execute starts
 * one task per matching proxy. The proxy list has its own mutex, apart from the one for extra_ and
 * interval_, and neither is held while a test runs. Process and Execute call shared_from_this, so
 * the object must be owned by a shared_ptr.
 */
#include "core/adapter/provider/healthcheck.h"

#include <limits>

#include "core/adapter/provider/regexp.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/uuid.h"
#include "core/log/log.h"

namespace torvane::adapter::provider {

namespace {

// Means that Touch has not been called yet. Process compares against it before doing arithmetic,
// since a positive clock value minus the lowest int64 would overflow.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Splits at backquotes, trims the parts and drops blank ones: "HK` US``HK" adds HK and US. The set
// removes repeats and keeps the patterns sorted, whatever order groups register them in.
void AddFilters(std::set<std::string>& set, std::string_view filter) {
  filter = Trim(filter);
  if (filter.empty()) return;
  size_t start = 0;
  // Goes one step past the end so that the last part, which no backquote closes, is added too: in
  // "a`b" the parts end at i = 1 and i = 3.
  for (size_t i = 0; i <= filter.size(); ++i) {
    if (i != filter.size() && filter[i] != '`') continue;
    std::string_view part = Trim(filter.substr(start, i - start));
    if (!part.empty()) set.emplace(part);
    start = i + 1;
  }
}

}  // namespace

// What the tests of one run share: the id, the limit on tests in flight and the wait for all.
struct HealthCheck::Run {
  std::string id;
  Semaphore slots{kMaxConcurrentTests};
  // Test tasks hold a reference to the Run on RunOnce's stack, so RunOnce must not return before
  // this count is back at zero.
  WaitGroup pending;
};

// Members are initialised in the order the class declares them, url_ before expected_, so
// url_.empty() looks at the stored URL and not at the moved-from argument.
HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                         uint64_t timeout_ms, uint64_t interval_seconds, bool lazy,
                         utils::IntRanges<uint16_t> expected)
    : url_(std::move(url)),
      proxies_(std::move(proxies)),
      lazy_(lazy),
      expected_(url_.empty() ? utils::IntRanges<uint16_t>() : std::move(expected)),
      last_touch_(kNever),
      timeout_(milliseconds(timeout_ms == 0 ? kDefaultTestTimeoutMs
                                            : static_cast<int64_t>(timeout_ms))) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Without a URL interval_ stays zero and Auto() is false until RegisterHealthCheckTask supplies
  // an interval.
  if (!url_.empty()) interval_ = seconds(static_cast<int64_t>(interval_seconds));
}

HealthCheck::~HealthCheck() { cancel_(); }

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                              uint64_t timeout_ms, uint64_t interval_seconds, bool lazy,
                              utils::IntRanges<uint16_t> expected) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeout_ms,
                                       interval_seconds, lazy, std::move(expected));
}

bool HealthCheck::Auto() const { return Interval() != Duration::zero(); }

Duration HealthCheck::Interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

// Relaxed order is enough because the timestamp stands alone and publishes no other data.
void HealthCheck::Touch() {
  last_touch_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
}

void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lk(proxies_mu_);
  proxies_ = std::move(proxies);
}

// Returns a copy, so callers can walk the list without holding the lock while SetProxies replaces
// it.
std::vector<constant::ProxyPtr> HealthCheck::Proxies() const {
  std::lock_guard lk(proxies_mu_);
  return proxies_;
}

std::map<std::string, std::set<std::string>> HealthCheck::ExtraFilters() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [url, option] : extra_) out[url] = option.filters;
  return out;
}

void HealthCheck::Close() { cancel_(); }

void HealthCheck::Process() {
  const Duration interval = Interval();
  if (interval <= Duration::zero()) return;
  // The first check gets its own task so that the tick schedule below does not wait for it.
  StartTask("health-check", [self = shared_from_this()] { self->Check(); });
  TimePoint next = Now() + interval;
  const auto& done = ctx_->Done();
  while (!done->WaitUntil(next)) {
    // A tick that falls due while a check runs is skipped, not delivered late.
    next += interval;
    if (TimePoint now = Now(); next <= now) next = now + interval;
    const int64_t touched = last_touch_.load(std::memory_order_relaxed);
    // With a 300 s interval, a provider touched 299 s ago is checked and one touched 300 s ago is
    // skipped.
    if (lazy_ && (touched == kNever || Now() - TimePoint(Duration(touched)) >= interval)) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    Check();
  }
}

void HealthCheck::Check() {
  // Leaves before single_ is asked, so a call without proxies does not count as the last run and
  // hold off a check made just after the list arrives.
  if (Proxies().empty()) return;
  single_.Do([this]() -> Result<std::monostate> {
    RunOnce();
    return std::monostate{};
  });
}

void HealthCheck::RunOnce() {
  Run run;
  auto id = utils::NewUUIDV4();
  // The id is used in log lines alone, so failing to make one leaves it blank and does not stop
  // the run.
  run.id = id.ok() ? id->String() : std::string();
  log::Debugln("Start New Health Checking {%s}", run.id);
  Execute(run, url_, ExtraOption{expected_, {}});
  std::map<std::string, ExtraOption> extra;
  {
    // Copied because Execute may block on a free slot; holding mu_ for that long would stall
    // Interval() and new registrations.
    std::lock_guard lk(mu_);
    extra = extra_;
  }
  for (const auto& [url, option] : extra) Execute(run, url, option);
  run.pending.Wait();
  log::Debugln("Finish A Health Checking {%s}", run.id);
}

// Returns once the matching proxies have been started, not when they are done; RunOnce waits for
// the results.
void HealthCheck::Execute(Run& run, std::string_view raw_url, const ExtraOption& option) {
  const std::string url(Trim(raw_url));
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", run.id);
    return;
  }
  RegexpPtr filter;
  if (!option.filters.empty()) {
    std::string joined;
    for (const auto& f : option.filters) {
      // The set {HK, US} becomes "HK|US", so a name that matches either pattern is tested.
      if (!joined.empty()) joined += '|';
      joined += f;
    }
    auto re = CompilePattern(joined);
    if (!re.ok()) {
      // The parts compiled one by one when the group was parsed; should the joined form still
      // fail, the URL is tested on no proxy rather than on all of them.
      log::Errorln("[Provider] health check filter of %s: %v", url, re.error());
      return;
    }
    filter = *re;
  }
  for (const constant::ProxyPtr& proxy : Proxies()) {
    if (filter && !filter->Search(proxy->Name())) continue;
    // The slot comes before pending.Add(), so leaving here does not strand a count that RunOnce
    // would wait on forever.
    if (run.slots.Acquire(ctx_)) return;  // closed: no further tests
    run.pending.Add();
    StartTask("health-check-test", [this, self = shared_from_this(), &run, proxy, url,
                                    expected = option.expected] {
      // Derived from ctx_, so a test ends at its own time limit or on Close, whichever comes
      // first.
      auto [ctx, cancel] = WithTimeout(ctx_, timeout_);
      log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", proxy->Name(), url, run.id);
      (void)proxy->URLTest(ctx, url, expected);
      log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}",
                   proxy->Name(), url, proxy->AliveForTestUrl(url),
                   static_cast<int64_t>(proxy->LastDelayForTestUrl(url)), run.id);
      cancel();
      run.slots.Release();
      // Must be the task's last use of run: once the count reaches zero, RunOnce may return and
      // destroy it.
      run.pending.Done();
    });
  }
}

void HealthCheck::RegisterHealthCheckTask(std::string_view raw_url,
                                          const utils::IntRanges<uint16_t>& expected,
                                          std::string_view filter, uint64_t interval_seconds) {
  const std::string url(Trim(raw_url));
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::lock_guard lk(mu_);
  // The first non-zero interval stays, and it is taken even when the URL is already known.
  // BaseProvider::Initial reads Auto() when called, so the loop starts only if an Initial follows.
  if (interval_ == Duration::zero()) interval_ = seconds(static_cast<int64_t>(interval_seconds));
  auto it = extra_.find(url);
  if (it != extra_.end()) {
    AddFilters(it->second.filters, filter);
    log::Debugln("health check url: %s exists", url);
    return;
  }
  ExtraOption option{expected, {}};
  AddFilters(option.filters, filter);
  extra_.emplace(url, std::move(option));
}

}  // namespace torvane::adapter::provider
