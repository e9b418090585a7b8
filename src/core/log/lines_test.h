#pragma once
// For tests: the core log's lines written while a LogLines lives. Each read writes a marker line
// of its own and reads up to it, so every line logged before the call has arrived.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/time.h"
#include "core/log/log.h"

namespace torvane::log::testing {

class LogLines {
 public:
  LogLines() : sub_(*Subscribe()) {}
  ~LogLines() { UnSubscribe(sub_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Every line so far, in order.
  std::vector<std::string> Lines() {
    static std::atomic<int> n{0};
    const std::string marker = "[test] marker " + std::to_string(n++);
    Warnln("%s", marker);
    while (auto ev = sub_->RecvUntil(After(std::chrono::seconds(10)))) {
      if (ev->Payload == marker) break;
      lines_.push_back(ev->Payload);
    }
    return lines_;
  }
  bool Has(const std::string& line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  // The first line that holds `text`, waiting up to `within` for it and taking lines as they
  // come (also those a task of its own logs after the call); none when it did not come.
  std::optional<std::string> WaitFor(const std::string& text,
                                     Duration within = std::chrono::seconds(5)) {
    auto holds = [&](const std::string& l) { return l.find(text) != std::string::npos; };
    for (const auto& l : lines_)
      if (holds(l)) return l;
    const TimePoint deadline = After(within);
    while (auto ev = sub_->RecvUntil(deadline)) {
      lines_.push_back(ev->Payload);
      if (holds(ev->Payload)) return ev->Payload;
    }
    return std::nullopt;
  }
  // Lines that start with `prefix` and, when given, also hold `part` (a port, say, so that a
  // late line of an earlier test's connection is not counted).
  int Count(const std::string& prefix, const std::string& part = "") {
    int c = 0;
    for (const auto& l : Lines())
      c += l.starts_with(prefix) && (part.empty() || l.find(part) != std::string::npos);
    return c;
  }

 private:
  Subscription sub_;
  std::vector<std::string> lines_;
};

}  // namespace torvane::log::testing
