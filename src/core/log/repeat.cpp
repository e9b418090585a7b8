/*
 * Judges a text under one mutex by its entry, which holds when its window began and how many
 * copies were held back since.
 */
#include "core/log/repeat.h"

#include <chrono>

namespace torvane::log {

std::optional<std::string> RepeatLimiter::Admit(std::string_view text, TimePoint now) {
  std::lock_guard lock(mu_);
  std::string key(text);
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second.since < window_) {
    ++it->second.held;
    return std::nullopt;
  }
  size_t held = it == seen_.end() ? 0 : it->second.held;
  if (it == seen_.end() && seen_.size() >= max_texts_) {
    // Many distinct texts: those whose window ended go first, everything when none has.
    std::erase_if(seen_, [&](const auto& e) { return now - e.second.since >= window_; });
    if (seen_.size() >= max_texts_) seen_.clear();
  }
  // Opens a new window, so held was copied out first: 49 repeats within 10 s are reported once,
  // and the next count starts from 0.
  seen_[key] = Seen{now, 0};
  if (held == 0) return key;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
  return Format("%s (%d more like it in the last %ds)", key, held, secs);
}

}  // namespace torvane::log
