#pragma once
// Rate limiting of repeated log entries: a burst of identical warnings (one per connection
// attempt, say) shows up once with a count instead of filling the log.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/encoding/format.h"
#include "core/common/runtime/time.h"
#include "core/log/log.h"

namespace torvane::log {

// Lets the first entry of each text through and holds back the identical ones that follow it
// within `window`; the first one after the window goes out with the count of those held back
// (" (N more like it in the last 10s)"). Safe to share between tasks.
class RepeatLimiter {
 public:
  explicit RepeatLimiter(Duration window = seconds(10), size_t max_texts = 256)
      : window_(window), max_texts_(max_texts) {}

  // The entry to write now, or nothing while it is held back.
  std::optional<std::string> Admit(std::string_view text, TimePoint now = Now());

 private:
  struct Seen {
    TimePoint since;
    size_t held = 0;
  };
  const Duration window_;
  const size_t max_texts_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

// Warnln through a limiter.
template <typename... Args>
void WarnlnLimited(RepeatLimiter& limiter, std::string_view format, const Args&... args) {
  if (!Heard(LogLevel::WARNING)) return;
  if (auto text = limiter.Admit(Format(format, args...))) Print(LogLevel::WARNING, *text);
}

}  // namespace torvane::log
