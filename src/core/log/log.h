#pragma once
// The core log. Every entry is formatted once (printf-style, see core/common/encoding/format.h) and
// then goes two ways: as an `Event` to the log stream, which any number of readers subscribe to
// (the control API's log stream, the forwarder to the page), and, at or above the current level, to
// standard output as one line with a full timestamp. Many messages begin with a module tag such
// as "[DNS]". Subscribers that stop reading lose events; they never hold up a logging task.
//
// An entry that would reach nobody (below the level while nobody subscribes) costs two atomic
// loads: it is neither formatted nor sent, so its arguments are not even rendered.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/encoding/format.h"
#include "core/common/observable/observable.h"
#include "core/common/runtime/error.h"
#include "core/log/level.h"

namespace torvane::log {

struct Event {
  log::LogLevel LogLevel;
  std::string Payload;
  // The level's text ("info", ..., "unknown").
  std::string_view Type() const { return LogLevel.String(); }
};

using Subscription = observable::Subscription<Event>;

namespace detail {
extern std::atomic<int64_t> g_level;
extern std::atomic<size_t> g_subscribers;
}  // namespace detail

// The current console level (initially info). The process's, not a core's: the entries of every
// core in the process go to the one standard output and the one stream that it filters, and an
// entry does not say which core made it.
void SetLevel(LogLevel level);
inline LogLevel Level() { return detail::g_level.load(std::memory_order_relaxed); }

// True when an entry at level reaches anyone: the console (at or above the level) or a
// subscriber of the stream. A subscription made before the call is always seen.
inline bool Heard(LogLevel level) {
  return level >= Level() || detail::g_subscribers.load(std::memory_order_relaxed) != 0;
}

// Sends an already formatted entry: to the stream while anyone subscribes, and to the console
// at or above the level.
void Print(LogLevel level, std::string payload);
// Writes the text to the console at the fatal level (no event) and ends the process with status 1.
[[noreturn]] void PrintFatal(std::string_view payload);

template <typename... Args>
void Debugln(std::string_view format, const Args&... args) {
  if (Heard(LogLevel::DEBUG)) Print(LogLevel::DEBUG, Format(format, args...));
}
template <typename... Args>
void Infoln(std::string_view format, const Args&... args) {
  if (Heard(LogLevel::INFO)) Print(LogLevel::INFO, Format(format, args...));
}
template <typename... Args>
void Warnln(std::string_view format, const Args&... args) {
  if (Heard(LogLevel::WARNING)) Print(LogLevel::WARNING, Format(format, args...));
}
template <typename... Args>
void Errorln(std::string_view format, const Args&... args) {
  if (Heard(LogLevel::ERROR)) Print(LogLevel::ERROR, Format(format, args...));
}
template <typename... Args>
[[noreturn]] void Fatalln(std::string_view format, const Args&... args) {
  PrintFatal(Format(format, args...));
}

// A new subscription of the stream (a queue of 200 events), or ErrObservableClosed.
Result<Subscription> Subscribe();
// Removes the subscription and closes its queue; unknown ones are ignored.
void UnSubscribe(const Subscription& sub);

// One console line: time="<RFC 3339, nine fraction digits>" level=<level> msg=<payload>,
// with values quoted when they hold more than plain characters.
std::string ConsoleLine(std::string_view level, std::string_view payload, bool colour = false);

}  // namespace torvane::log
