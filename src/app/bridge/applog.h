#pragma once
// The application log: JSON lines of warnings and errors in "data/logs/app.log" beside the
// executable, rotated at 20 MiB into "app-<UTC time>.log" backups (ten kept, none older than
// 14 days). `RecoverBoundary` runs a callback so that a failure escaping it is logged as
// "panic recovered" and ends only that callback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/encoding/json.h"

namespace torvane::app::bridge {

// The levels as the shell's callers number them; any other number counts as information.
enum LogLevel : int { kLogDebug = -1, kLogInfo = 0, kLogWarn = 1, kLogError = 2 };

// The source position of a logging call (the call site's, through default arguments).
struct LogCaller {
  const char* file;
  int line;
  static LogCaller Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {file, line};
  }
};

using LogFields = std::vector<std::pair<std::string, Json>>;

class AppLog {
 public:
  struct Options {
    std::string path;
    uint64_t max_bytes = 20ull * 1024 * 1024;
    size_t max_backups = 10;
    std::chrono::hours max_age{14 * 24};
  };
  explicit AppLog(Options options);
  ~AppLog();

  // Writes one record when the level is warning or error; a file failure drops the record.
  void Write(int level, std::string_view message, const LogFields& fields,
             LogCaller where = LogCaller::Here());
  // Records are written when logged; this syncs the file.
  void Flush();
  const std::string& path() const { return options_.path; }

 private:
  void Rotate();
  void PruneBackups();

  Options options_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// "data/logs/app.log" below the executable's folder.
std::string ResolveLogFilePath();
// Starts the process's application log once (later calls do nothing).
void InitAppLogger();
// The process's log, or null before it starts.
std::shared_ptr<AppLog> AppLogger();
// One record at `level`; without a started log the message goes to standard error.
void LogWithFallback(int level, std::string_view message, const LogFields& fields = {},
                     LogCaller where = LogCaller::Here());

// Runs fn; an exception escaping it is stopped and logged as "panic recovered" with the fields
// "boundary" (the label), "panic" (the failure's text) and "stack".
void RecoverBoundary(std::string_view label, const std::function<void()>& fn);

// One log event of the page or the shell as a record: message, level and the further values.
struct RuntimeLogEvent {
  std::string message;
  std::string level;
  std::string extra;  // the values from the third on as one compact JSON array, or ""
};
RuntimeLogEvent ParseRuntimeLogEvent(const Json& values);
void WriteRuntimeEventLog(std::string_view source, std::string_view event, const Json& values);
// A value as text: texts as they are, numbers in decimal, booleans, null as "", others as JSON.
std::string ValueText(const Json& v);

}  // namespace torvane::app::bridge
