#include "core/log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

namespace torvane::log {

namespace detail {
std::atomic<int64_t> g_level{LogLevel::INFO};
std::atomic<size_t> g_subscribers{0};
}  // namespace detail

namespace {

// Entries queue here for the dispatcher, which never waits on a subscriber, so a logging task
// waits only while the dispatcher is this many entries behind.
constexpr size_t kSourceBuffer = 1024;

struct Stream {
  std::shared_ptr<Chan<Event>> source = std::make_shared<Chan<Event>>(kSourceBuffer);
  observable::Observable<Event> fanout{source};
  // The live subscriptions, so that detail::g_subscribers counts exactly those registered
  // (unsubscribing an unknown or a removed one changes nothing).
  std::mutex mu;
  std::set<const Chan<Event>*> live;
};

Stream& TheStream() {
  static Stream* stream = new Stream();  // lives until the process ends
  return *stream;
}

bool UseColour() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && *force && std::string_view(force) != "0") return true;
  if (std::getenv("NO_COLOR")) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor && std::string_view(clicolor) == "0") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

bool PlainValue(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                    c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  if (PlainValue(v)) {
    out += v;
  } else {
    out += Quote(v);
  }
}

// "2006-01-02T15:04:05.000000000Z07:00" in local time.
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%09ld", frac);
  out += buf;
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string_view ColourOf(std::string_view level) {
  if (level == "debug") return "\x1b[37m";
  if (level == "info") return "\x1b[36m";
  if (level == "warning") return "\x1b[33m";
  return "\x1b[31m";
}

void WriteConsole(std::string_view level, std::string_view payload) {
  static const bool colour = UseColour();
  std::string line = ConsoleLine(level, payload, colour);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string ConsoleLine(std::string_view level, std::string_view payload, bool colour) {
  std::string out = "time=";
  AppendValue(out, Timestamp());
  out += " level=";
  if (colour) out += ColourOf(level);
  out += level;
  if (colour) out += "\x1b[0m";
  out += " msg=";
  AppendValue(out, payload);
  return out;
}

void SetLevel(LogLevel level) { detail::g_level.store(level, std::memory_order_relaxed); }

void Print(LogLevel level, std::string payload) {
  const bool print = level >= Level();
  // Without subscribers the dispatcher would only drop the event: skip the hand-over and its
  // wake-up. Subscribe counts a subscription before returning it, so none misses an entry made
  // after it subscribed.
  const bool send = detail::g_subscribers.load(std::memory_order_relaxed) != 0;
  if (send && !print) {
    TheStream().source->Send(Event{level, std::move(payload)});
    return;
  }
  if (send) TheStream().source->Send(Event{level, payload});
  if (print) WriteConsole(level.String(), payload);
}

void PrintFatal(std::string_view payload) {
  WriteConsole("fatal", payload);
  std::fflush(stdout);
  std::_Exit(1);
}

Result<Subscription> Subscribe() {
  Stream& stream = TheStream();
  std::lock_guard lock(stream.mu);
  auto sub = stream.fanout.Subscribe();
  if (sub.ok()) {
    stream.live.insert(sub->get());
    detail::g_subscribers.store(stream.live.size(), std::memory_order_relaxed);
  }
  return sub;
}

void UnSubscribe(const Subscription& sub) {
  Stream& stream = TheStream();
  std::lock_guard lock(stream.mu);
  stream.fanout.UnSubscribe(sub);
  if (stream.live.erase(sub.get()) != 0)
    detail::g_subscribers.store(stream.live.size(), std::memory_order_relaxed);
}

}  // namespace torvane::log
