/*
 * Refreshes the geo database files that are in use, in parallel, and reports one error for the
 * whole run. UpdateGeoDatabases claims g_running, picks the jobs from the geodata settings and
 * waits for all of them. Each job describes its database in a Job and hands it to Run, which
 * downloads, compares, validates and writes in that order, so a download that fails validation
 * never reaches the file.
 */
#include "core/component/updater/updater.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/geodata/backend.h"
#include "core/component/geodata/geolist.h"
#include "core/component/geodata/mmdb.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace torvane::updater {

const Error ErrUpdating = Error::Sentinel("GEO database is updating, skip");

namespace {

std::atomic<bool> g_running{false};

constexpr Duration kTimeout = std::chrono::seconds(90);

// Whether bytes open as an MMDB database (the reader opens files: a private temporary one).
Error ValidateMMDB(std::span<const uint8_t> data, const std::string& near) {
  const std::string tmp = near + ".check";
  if (Error e = component::resource::SafeWrite(tmp, data)) return e;
  // The reader lives until the return, and on Linux an open file may lose its name, so unlinking
  // right after Open cleans up whether it succeeded or not.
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
  // With no readable file old stays invalid, and the hash test below then cannot take the download
  // for unchanged.
  if (auto bytes = component::resource::ReadFile(job.path); bytes.ok())
    old = utils::MakeHash(std::span<const uint8_t>(*bytes));
  component::resource::HTTPVehicle v(job.url, job.path, "", {}, kTimeout, 0);
  auto got = v.Read(Background(), old);
  if (!got.ok()) return Errorf("can't download %s database file: %w", job.name, got.error());
  // This comes before the empty-data test so that an unchanged result may carry no data.
  if (got->hash == old && old.IsValid()) return Error();
  if (got->data.empty()) return Errorf("can't download %s database file: no data", job.name);
  if (Error e = job.validate(got->data)) return Errorf("invalid %s database file: %s", job.name, e);
  // The destructor runs after_write on both returns below, so the hook fires even when SafeWrite
  // fails after before_write has run.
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

// Probes a download by loading its "cn" entry and discarding the result; site picks the site list
// over the IP list.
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

Error UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // exchange returns the old value: true means another run holds the flag. Clear is built only
  // after this test, so a refused call cannot release that run's flag.
  if (g_running.exchange(true)) return ErrUpdating;
  struct Clear {
    ~Clear() { g_running.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");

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
    // Add comes before StartTask, or Wait could see a count of zero before the task has begun.
    wg.Add(1);
    // job is copied because the loop variable ends with each turn; the rest is captured by
    // reference, which holds because Wait keeps this frame alive.
    StartTask("geo update", [&, job] {
      Error e = job();
      {
        std::lock_guard lk(mu);
        // Keeps the failure that gets here first; later ones are dropped.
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

}  // namespace torvane::updater
