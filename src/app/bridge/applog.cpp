/*
 * Turns log calls and watched events into JSON lines in a file that is rotated by size. An event
 * passes from its watcher through RecoverBoundary and WriteRuntimeEventLog to LogWithFallback,
 * which hands it to the process's AppLog or, before InitAppLogger has run, prints the message to
 * standard error. AppLog::Write drops levels other than warning and error, and opens, rotates and
 * prunes files as part of writing. One mutex guards the pointer to the shared log, another the
 * descriptor and size inside it.
 */
#include "app/bridge/applog.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include "app/bridge/app.h"
#include "app/bridge/paths.h"

namespace torvane::app::bridge {

namespace {

// Gives local time with milliseconds and the zone's offset, or "Z" when the offset is zero. The
// milliseconds are added by hand because strftime has no field for them.
std::string LocalTimestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  out += frac;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[16];
  // The sign is split off first so that the divisions work on a positive number. An offset of
  // -12600 seconds gives 12600 / 3600 = 3 and 1800 / 60 = 30, printed as "-0330".
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  return out + zone;
}

// "bridge/applog.cpp:42": the last folder, the file name and the line.
std::string ShortCaller(const LogCaller& where) {
  std::string file = where.file;
  auto last = file.rfind('/');
  // The test for last > 0 keeps last - 1 from wrapping around when the only slash is the first
  // character. A path with a single folder, such as "bridge/applog.cpp", has no earlier slash and
  // is kept whole.
  if (last != std::string::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    file = file.substr(prev == std::string::npos ? 0 : prev + 1);
  }
  return file + ":" + std::to_string(where.line);
}

// The stack of the calling task as readable text, one frame a line from the caller of the log
// outwards: "at FUNCTION" with the name demangled, or "at MODULE+0xOFFSET" where the module
// exports no name (the offset is what addr2line takes). backtrace_symbols' raw lines (absolute
// addresses, mangled names) told a reader of the log nothing.
std::string Stacktrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string out;
  // Frame 0 is this function, frame 1 the log's own writer.
  for (int i = 2; i < n; i++) {
    Dl_info info{};
    std::string frame;
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      int status = -1;
      // The demangler allocates its result with malloc, so it is freed below; freeing null is
      // harmless. Plain C names such as "main" do not demangle, and then the symbol is used as it
      // stands.
      char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      frame = status == 0 && plain ? plain : info.dli_sname;
      std::free(plain);
    } else if (info.dli_fname != nullptr) {
      std::string module = info.dli_fname;
      module = module.substr(module.rfind('/') + 1);
      char offset[32];
      // Subtracting the module's load base gives an offset that stays the same from run to run,
      // although the module may be loaded at a different address.
      std::snprintf(
          offset, sizeof offset, "+0x%zx",
          static_cast<size_t>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_fbase)));
      frame = module + offset;
    } else {
      frame = "?";
    }
    if (!out.empty()) out += '\n';
    out += "at " + frame;
  }
  return out;
}

// "app-2026-12-15T15-53-25.123.log" in UTC.
std::string BackupName(std::chrono::system_clock::time_point t) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  char out[96];
  std::snprintf(out, sizeof out, "app-%s.%03d.log", buf, static_cast<int>(ms));
  return out;
}

// The rotation time of a backup name, or false for any other file.
bool BackupTime(const std::string& name, std::chrono::system_clock::time_point& t) {
  std::tm tm{};
  int ms = 0;
  // The widths in the pattern are upper limits, so the fixed length is checked first: a name with
  // a one-digit month is one character short and is refused. "app.log" fails here too, which keeps
  // the live log out of the backups.
  if (name.size() != std::string("app-2006-01-02T15-04-05.000.log").size()) return false;
  if (std::sscanf(name.c_str(), "app-%4d-%2d-%2dT%2d-%2d-%2d.%3d.log", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return false;
  // std::tm counts years from 1900 and months from 0, so 2026 becomes 126 and December becomes 11.
  // timegm then reads the fields as UTC, matching gmtime_r in BackupName; mktime would shift them
  // by the local offset.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  t = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

// Guards the pointer, not the log's content. AppLogger hands out a shared pointer, so writing goes
// on outside this lock.
std::mutex g_log_mu;
std::shared_ptr<AppLog> g_log;

}  // namespace

AppLog::AppLog(Options options) : options_(std::move(options)) {}

AppLog::~AppLog() {
  if (fd_ >= 0) close(fd_);
}

void AppLog::Write(int level, std::string_view message, const LogFields& fields, LogCaller where) {
  if (level != kLogWarn && level != kLogError) return;
  Json rec = Json::object();
  rec["level"] = level == kLogError ? "error" : "warn";
  rec["ts"] = LocalTimestamp();
  rec["caller"] = ShortCaller(where);
  rec["msg"] = std::string(message);
  // A field named like one of the fixed keys replaces that key's value. A caller can also supply
  // its own "stacktrace", which suppresses the one taken on the next line.
  for (const auto& [k, v] : fields) rec[k] = v;
  if (level == kLogError && !rec.contains("stacktrace")) rec["stacktrace"] = Stacktrace();
  std::string line = DumpJson(rec, false) + "\n";

  std::lock_guard lock(mu_);
  // The file is opened by the first record and tried again by later ones if opening failed. The
  // size starts from what the file already holds, so content from earlier runs counts towards the
  // limit.
  if (fd_ < 0) {
    fd_ = open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    struct stat st;
    size_ = fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // Rotation comes before the write that would pass the limit: with a limit of 600, a size of 580
  // and a line of 290 bytes, 870 is too much and the line starts a new file. An empty file is not
  // rotated, so a record larger than the limit is still written.
  if (size_ > 0 && size_ + line.size() > options_.max_bytes) Rotate();
  if (fd_ < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  // write may take just part of the data, so the loop goes on with the rest and counts the bytes
  // actually written. An interrupted call is repeated; another failure gives up on the remainder.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
}

// Expects the caller to hold mu_ and fd_ to be open. fd_ stays -1 if the new file cannot be
// opened, which Write checks after the call.
void AppLog::Rotate() {
  close(fd_);
  fd_ = -1;
  std::string dir = options_.path.substr(0, options_.path.rfind('/'));
  std::string backup = dir + "/" + BackupName(std::chrono::system_clock::now());
  ::rename(options_.path.c_str(), backup.c_str());
  // Pruning follows the rename so that the newest backup is counted among those kept.
  PruneBackups();
  fd_ = open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
}

void AppLog::PruneBackups() {
  std::string dir = options_.path.substr(0, options_.path.rfind('/'));
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> backups;
  while (auto* e = readdir(d)) {
    std::chrono::system_clock::time_point t;
    if (BackupTime(e->d_name, t)) backups.emplace_back(t, e->d_name);
  }
  closedir(d);
  // Newest first, so that the index is the rank by age. With 13 backups and a maximum of 10, those
  // at indexes 10, 11 and 12 are deleted; a backup past the age limit goes whatever its rank.
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  auto cutoff = std::chrono::system_clock::now() - options_.max_age;
  for (size_t i = 0; i < backups.size(); i++) {
    if (i >= options_.max_backups || backups[i].first < cutoff)
      ::unlink((dir + "/" + backups[i].second).c_str());
  }
}

void AppLog::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) fsync(fd_);
}

std::string ResolveLogFilePath() { return ResolvePath("data/logs/app.log"); }

void InitAppLogger() {
  std::lock_guard lock(g_log_mu);
  if (g_log) return;
  std::string path = ResolveLogFilePath();
  // Opening the log creates the file but not its folders, so they are made here. The path is fixed
  // at this point: a later change of the base folder does not move the log.
  MakeDirAll(path.substr(0, path.rfind('/')), 0755);
  g_log = std::make_shared<AppLog>(AppLog::Options{path});
}

std::shared_ptr<AppLog> AppLogger() {
  std::lock_guard lock(g_log_mu);
  return g_log;
}

void LogWithFallback(int level, std::string_view message, const LogFields& fields,
                     LogCaller where) {
  if (auto log = AppLogger()) {
    log->Write(level, message, fields, where);
    return;
  }
  // A string_view need not end in a zero byte, so its length is passed as the precision. This path
  // prints messages of any level and leaves out the fields and the caller.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

void RecoverBoundary(std::string_view label, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  // Taken after the exception has been caught, so it shows who entered the boundary rather than
  // where the failure was thrown; those frames are already unwound.
  std::string stack = Stacktrace();
  if (AppLogger()) {
    LogWithFallback(kLogError, "panic recovered",
                    {{"boundary", std::string(label)}, {"panic", what}, {"stack", stack}});
  } else {
    std::fprintf(stderr, "panic recovered in %.*s: %s\n%s\n", static_cast<int>(label.size()),
                 label.data(), what.c_str(), stack.c_str());
  }
}

std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float())
    return DumpJson(v, false);
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  return DumpJson(v, false);
}

RuntimeLogEvent ParseRuntimeLogEvent(const Json& values) {
  RuntimeLogEvent ev{"", "info", ""};
  // With ["hello", "warning", 1, "x"] the message is "hello", the level "warning" and the extra
  // text [1,"x"]. Without a second value the level stays "info".
  if (!values.is_array() || values.empty()) return ev;
  ev.message = ValueText(values[0]);
  if (values.size() >= 2) ev.level = ValueText(values[1]);
  if (values.size() > 2) {
    Json extra = Json::array();
    for (size_t i = 2; i < values.size(); i++) extra.push_back(values[i]);
    ev.extra = DumpJson(extra, false);
  }
  return ev;
}

namespace {
// An unknown source is returned unchanged as a view of the caller's text, so the result must not
// outlive that text.
std::string_view SourceName(std::string_view source) {
  if (source == "ui") return "the page";
  if (source == "torvane") return "the core";
  if (source == "lantrel") return "the SSL VPN client";
  if (source == "plugin") return "a plug-in";
  return source;
}
}  // namespace

void WriteRuntimeEventLog(std::string_view source, std::string_view event, const Json& values) {
  RuntimeLogEvent ev = ParseRuntimeLogEvent(values);
  LogFields fields{{"source", std::string(source)}, {"event", std::string(event)}};
  if (!ev.extra.empty()) fields.emplace_back("extra", ev.extra);
  int level = kLogInfo;
  const std::string& l = ev.level;
  // The comparison is exact, so "WARN" or an unknown word stays at information level, which AppLog
  // does not write.
  if (l == "debug" || l == "trace")
    level = kLogDebug;
  else if (l == "warn" || l == "warning")
    level = kLogWarn;
  else if (l == "error" || l == "fatal" || l == "panic")
    level = kLogError;
  // The message was made elsewhere (the page, the core's log, the VPN client): the shell's own
  // stack at this point is that of the event's delivery and says nothing about it, so the
  // record names where it came from instead of dumping that stack.
  if (level == kLogError)
    fields.emplace_back("stacktrace", "none: reported by " + std::string(SourceName(source)) +
                                          " through \"" + std::string(event) + "\"");
  // The caller is left to its default, so these records name this line as their "caller"; their
  // origin is in "source" and "event".
  LogWithFallback(level, ev.message, fields);
}

namespace {
struct Watched {
  const char* event;
  const char* source;
  const char* label;
};
constexpr Watched kWatched[] = {
    {"ui:log", "ui", "runtime.ui_log"},
    {"torvane:log", "torvane", "runtime.torvane_log"},
    {"lantrel:log", "lantrel", "runtime.lantrel_log"},
    {"plugin:log", "plugin", "runtime.plugin_log"},
};
}  // namespace

void App::SetupRuntimeLogWatchers() {
  std::lock_guard lock(watch_mu_);
  // A filled list marks the watchers as registered; without this check a second call would log
  // each event twice.
  if (!watchers_.empty()) return;
  for (const Watched& w : kWatched) {
    // The entry is captured by value and its pointers refer to string literals, so the listener
    // stays valid for as long as it is registered. The boundary keeps a logging failure from
    // reaching the code that sent the event.
    watchers_.push_back(events_.On(w.event, [w](const Json& values) {
      RecoverBoundary(w.label, [&] { WriteRuntimeEventLog(w.source, w.event, values); });
    }));
  }
}

void App::ShutdownRuntimeLogging() {
  std::lock_guard lock(watch_mu_);
  // The listeners are removed before the flush, so the sync comes after the watchers have been
  // taken off. Clearing the list lets SetupRuntimeLogWatchers register them again; the log itself
  // stays open for direct calls.
  for (uint64_t id : watchers_) events_.Off(id);
  watchers_.clear();
  if (auto log = AppLogger()) log->Flush();
}

}  // namespace torvane::app::bridge
