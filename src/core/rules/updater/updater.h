#pragma once
// The geo database updater behind POST /configs/geo: each database that rules have used since
// start is downloaded, compared with the file by MD5, checked by loading it, written over the
// file (temporary file and rename) and re-read at its next use. One run at a time.
//
// With `geo-auto-update` on, a timer runs the same update every `geo-update-interval` hours;
// it shares the run guard with the control API, so the two never overlap. The first timed run
// comes when the oldest database in use is one interval old (by its file time), at the earliest
// a minute after the timer starts; every later run one interval after the one before, whether
// it succeeded or not (a failure is logged and waits for the next run). A failed run never
// touches a file (see the jobs).
#include <cstdint>
#include <memory>

#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"
#include "core/common/utils/current.h"

namespace torvane::updater {

// The auto-update schedule of one core (see hub::Core): its settings, its timer and its last
// run. A schedule that ends stops its timer. A process without a core gets one made at first
// use. The run guard is the process's: its cores write the same files.
struct Schedule;  // updater.cpp
std::shared_ptr<Schedule> NewSchedule();
utils::CurrentSlot<Schedule>& ScheduleSlot();

// "GEO database is updating, skip"
extern const Error ErrUpdating;

Error UpdateGeoDatabases();

// The four jobs (also run by UpdateGeoDatabases when their database is in use).
Error UpdateMMDB();
Error UpdateGeoIp();
Error UpdateASN();
Error UpdateGeoSite();

// The auto-update settings as the configuration gave them (reported back by GetGeneral).
void SetGeoAutoUpdate(bool on);
void SetGeoUpdateInterval(int64_t hours);
bool GeoAutoUpdate();
int64_t GeoUpdateInterval();

// The hours between timed runs: the stored interval, 24 when it is not a positive number, at
// most a year.
int64_t EffectiveUpdateHours(int64_t hours);
inline constexpr int64_t kDefaultUpdateHours = 24;
inline constexpr int64_t kMaxUpdateHours = 24 * 366;

// Starts the timer when auto-update is on and none runs, re-times it when the interval changed,
// stops it when auto-update is off. A run under way is not interrupted.
void ApplyAutoUpdate();
// Stops the timer (shutdown); a run under way finishes on its own.
void StopAutoUpdate();
// Whether the timer is armed.
bool AutoUpdateRunning();
// Whether an update run (timed or through the API) is under way.
bool Updating();
// Timed runs started since the process began (failed and skipped ones too).
uint64_t AutoUpdateRuns();

// Test hook: the length of one "hour" of the interval (and one sixtieth of it the shortest
// first wait), so tests run the timer in milliseconds; it also forgets the last run, so the
// first wait goes by the file times again. Takes effect at the next ApplyAutoUpdate.
void SetHourForTest(Duration hour);

}  // namespace torvane::updater
