#include "core/rules/updater/updater.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "core/common/encoding/format.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/current.h"
#include "core/component/resource/fetcher.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/geodata/geolist.h"
#include "core/rules/geodata/mmdb.h"

namespace torvane::updater {

const Error ErrUpdating = Error::Sentinel("GEO database is updating, skip");

namespace {

// The run guard belongs to the process: every core of it writes the same database files.
std::atomic<bool> g_running{false};

}  // namespace

// The auto-update settings and the timer of one core. The timer task holds the schedule only
// weakly: when the core's schedule ends, its timer stops.
struct Schedule {
  ~Schedule() {
    if (cancel) cancel();
  }
  std::mutex mu;  // short sections only
  bool on = false;
  int64_t hours = kDefaultUpdateHours;  // as stored
  Duration hour = std::chrono::hours(1);
  // The armed timer: its cancel function (empty when none) and what it was armed with.
  CancelFunc cancel;
  Duration armed_interval{};
  // When the last run that got past the guard ended (timed or through the API).
  std::optional<TimePoint> last_run;
  std::atomic<uint64_t> runs{0};
};

std::shared_ptr<Schedule> NewSchedule() { return std::make_shared<Schedule>(); }

utils::CurrentSlot<Schedule>& ScheduleSlot() {
  // Never destroyed: timer tasks may still look it up while the process ends.
  static auto* slot = new utils::CurrentSlot<Schedule>(NewSchedule);
  return *slot;
}

namespace {

std::shared_ptr<Schedule> Sched() { return ScheduleSlot().Get(); }

constexpr Duration kTimeout = std::chrono::seconds(90);

// Whether bytes open as an MMDB database (the reader opens files: a private temporary one).
Error ValidateMMDB(std::span<const uint8_t> data, const std::string& near) {
  const std::string tmp = near + ".check";
  if (Error e = component::resource::SafeWrite(tmp, data)) return e;
  auto r = geodata::mmdb::Reader::Open(tmp);
  ::unlink(tmp.c_str());
  return r.ok() ? Error() : r.error();
}

struct Job {
  const char* name;  // "MMDB", "ASN", "GeoIP", "GeoSite"
  std::string url;
  std::string path;
  std::function<Error(std::span<const uint8_t>)> validate;
  std::function<void()> before_write;
  std::function<void()> after_write;
};

Error Run(const Job& job) {
  utils::HashType old;
  if (auto bytes = component::resource::ReadFile(job.path); bytes.ok())
    old = utils::MakeHash(std::span<const uint8_t>(*bytes));
  component::resource::HTTPVehicle v(job.url, job.path, "", {}, kTimeout, 0);
  auto got = v.Read(Background(), old);
  if (!got.ok()) return Errorf("can't download %s database file: %w", job.name, got.error());
  if (got->hash == old && old.IsValid()) {
    // The copy is confirmed current: its time says so, so that the first timed run after a
    // restart does not take a checked file for an old one.
    component::resource::TouchFile(job.path, std::chrono::system_clock::now());
    return Error();
  }
  if (got->data.empty()) return Errorf("can't download %s database file: no data", job.name);
  if (Error e = job.validate(got->data)) return Errorf("invalid %s database file: %s", job.name, e);
  struct After {
    const Job& j;
    ~After() {
      if (j.after_write) j.after_write();
    }
  } after{job};
  if (job.before_write) job.before_write();
  if (Error e = component::resource::SafeWrite(job.path, got->data))
    return Errorf("can't save %s database file: %w", job.name, e);
  return Error();
}

Error LoadsCN(std::span<const uint8_t> data, bool site) {
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader.ok()) return loader.error();
  if (site) {
    auto d = (*loader)->LoadSiteByBytes(data, "cn");
    return d.ok() ? Error() : d.error();
  }
  auto c = (*loader)->LoadIPByBytes(data, "cn");
  return c.ok() ? Error() : c.error();
}

}  // namespace

Error UpdateMMDB() {
  const std::string path = constant::Path().MMDB();
  return Run({"MMDB", geodata::CurrentSettings().mmdb_url, path,
              [&](std::span<const uint8_t> d) { return ValidateMMDB(d, path); },
              geodata::mmdb::ReloadIP, geodata::mmdb::ReloadIP});
}

Error UpdateASN() {
  const std::string path = constant::Path().ASN();
  return Run({"ASN", geodata::CurrentSettings().asn_url, path,
              [&](std::span<const uint8_t> d) { return ValidateMMDB(d, path); },
              geodata::mmdb::ReloadASN, geodata::mmdb::ReloadASN});
}

Error UpdateGeoIp() {
  return Run({"GeoIP", geodata::CurrentSettings().geoip_url, constant::Path().GeoIP(),
              [](std::span<const uint8_t> d) { return LoadsCN(d, false); }, nullptr,
              geodata::ClearGeoIPCache});
}

Error UpdateGeoSite() {
  return Run({"GeoSite", geodata::CurrentSettings().geosite_url, constant::Path().GeoSite(),
              [](std::span<const uint8_t> d) { return LoadsCN(d, true); }, nullptr,
              geodata::ClearGeoSiteCache});
}

namespace {

// One update run; its end is stamped on the schedule of the core that asked for it.
Error RunUpdate(const std::shared_ptr<Schedule>& schedule) {
  log::Infoln("[GEO] Start updating GEO database");
  if (g_running.exchange(true)) return ErrUpdating;
  struct Clear {
    ~Clear() { g_running.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");

  struct Stamp {
    Schedule& s;
    ~Stamp() {
      std::lock_guard lk(s.mu);
      s.last_run = Now();
    }
  } stamp{*schedule};

  const geodata::InUse in_use = geodata::KindsInUse();
  std::vector<Error (*)()> jobs;
  if (in_use.geoip)
    jobs.push_back(geodata::CurrentSettings().geodata_mode ? UpdateGeoIp : UpdateMMDB);
  if (in_use.asn) jobs.push_back(UpdateASN);
  if (in_use.geosite) jobs.push_back(UpdateGeoSite);

  std::mutex mu;
  Error first;
  WaitGroup wg;
  for (auto job : jobs) {
    wg.Add(1);
    StartTask("geo update", [&, job] {
      Error e = job();
      {
        std::lock_guard lk(mu);
        if (e && !first) first = e;
      }
      wg.Done();
    });
  }
  wg.Wait();
  ::malloc_trim(0);
  if (first) {
    log::Errorln("[GEO] update GEO database error: %s", first);
    return first;
  }
  return Error();
}

}  // namespace

Error UpdateGeoDatabases() { return RunUpdate(Sched()); }

namespace {

// The files of the databases in use, as the jobs would replace them.
std::vector<std::string> FilesInUse() {
  const geodata::InUse in_use = geodata::KindsInUse();
  std::vector<std::string> files;
  if (in_use.geoip)
    files.push_back(geodata::CurrentSettings().geodata_mode ? constant::Path().GeoIP()
                                                            : constant::Path().MMDB());
  if (in_use.asn) files.push_back(constant::Path().ASN());
  if (in_use.geosite) files.push_back(constant::Path().GeoSite());
  return files;
}

// The wait before the first timed run: until the last run in this process, or else the oldest
// file in use, is one interval old; never below `shortest`. A missing file is due at once; with
// no database in use the wait is a whole interval.
Duration FirstWait(Duration interval, Duration shortest, std::optional<TimePoint> last_run) {
  Duration wait = interval;
  if (last_run) {
    wait = interval - (Now() - *last_run);
  } else {
    const auto wall = std::chrono::system_clock::now();
    for (const std::string& file : FilesInUse()) {
      struct stat st {};
      if (file.empty() || ::stat(file.c_str(), &st) != 0) {
        wait = Duration::zero();
        break;
      }
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // A file time in the future counts as new.
      const Duration age =
          std::max<Duration>(Duration::zero(), std::chrono::duration_cast<Duration>(wall - mtime));
      wait = std::min(wait, interval - age);
    }
  }
  return std::clamp(wait, shortest, interval);
}

void TimerLoop(ContextPtr ctx, std::weak_ptr<Schedule> weak, Duration interval, Duration first) {
  Duration wait = first;
  for (;;) {
    if (ctx->Done()->WaitFor(wait)) return;
    std::shared_ptr<Schedule> s = weak.lock();
    if (!s) return;
    {
      // A run through the API since this wait began moves the timed run back.
      std::lock_guard lk(s->mu);
      if (s->last_run) {
        const Duration since = Now() - *s->last_run;
        if (since < wait && since < interval) {
          wait = interval - since;
          continue;
        }
      }
    }
    s->runs.fetch_add(1);
    // Failures are logged by the run itself; the next one comes an interval later.
    if (Error e = RunUpdate(s); Is(e, ErrUpdating))
      log::Debugln("[GEO] timed update skipped: an update is under way");
    wait = interval;
  }
}

}  // namespace

void SetGeoAutoUpdate(bool on) {
  const std::shared_ptr<Schedule> s = Sched();
  std::lock_guard lk(s->mu);
  s->on = on;
}

void SetGeoUpdateInterval(int64_t hours) {
  const std::shared_ptr<Schedule> s = Sched();
  std::lock_guard lk(s->mu);
  s->hours = hours;
}

bool GeoAutoUpdate() {
  const std::shared_ptr<Schedule> s = Sched();
  std::lock_guard lk(s->mu);
  return s->on;
}

int64_t GeoUpdateInterval() {
  const std::shared_ptr<Schedule> s = Sched();
  std::lock_guard lk(s->mu);
  return s->hours;
}

int64_t EffectiveUpdateHours(int64_t hours) {
  if (hours < 1) return kDefaultUpdateHours;
  return std::min(hours, kMaxUpdateHours);
}

void ApplyAutoUpdate() {
  const std::shared_ptr<Schedule> held = Sched();
  Schedule& s = *held;
  std::unique_lock lk(s.mu);
  if (!s.on) {
    lk.unlock();
    StopAutoUpdate();
    return;
  }
  const int64_t hours = EffectiveUpdateHours(s.hours);
  if (hours != s.hours)
    log::Warnln("[GEO] geo-update-interval %d is out of range, updating every %d hours", s.hours,
                hours);
  const Duration interval = s.hour * hours;
  if (s.cancel && s.armed_interval == interval) return;  // armed as wanted: keep its pace
  if (s.cancel) s.cancel();
  auto [ctx, cancel] = WithCancel(Background());
  const Duration first = FirstWait(interval, s.hour / 60, s.last_run);
  std::weak_ptr<Schedule> weak = held;
  if (Error e = TryStartTask("geo auto update", [ctx = ctx, weak, interval, first] {
        TimerLoop(ctx, weak, interval, first);
      })) {
    s.cancel = nullptr;
    log::Errorln("[GEO] can't start auto update: %s", e);
    return;
  }
  s.cancel = std::move(cancel);
  s.armed_interval = interval;
  log::Infoln("[GEO] Auto update every %d hours", hours);
}

void StopAutoUpdate() {
  CancelFunc cancel;
  {
    const std::shared_ptr<Schedule> s = Sched();
    std::lock_guard lk(s->mu);
    cancel = std::move(s->cancel);
    s->cancel = nullptr;
  }
  if (cancel) {
    cancel();
    log::Infoln("[GEO] Auto update stopped");
  }
}

bool AutoUpdateRunning() {
  const std::shared_ptr<Schedule> s = Sched();
  std::lock_guard lk(s->mu);
  return static_cast<bool>(s->cancel);
}

uint64_t AutoUpdateRuns() { return Sched()->runs.load(); }

bool Updating() { return g_running.load(); }

void SetHourForTest(Duration hour) {
  const std::shared_ptr<Schedule> s = Sched();
  std::lock_guard lk(s->mu);
  s->hour = hour;
  s->armed_interval = {};  // the next ApplyAutoUpdate re-arms at the new pace
  s->last_run.reset();
}

}  // namespace torvane::updater
