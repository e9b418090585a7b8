/*
 * Converts log levels to and from text through one table indexed by the numeric level, so printing
 * and parsing share the same names.
 */
#include "core/log/level.h"

#include <array>

namespace torvane::log {

const Error ErrInvalidLogLevel = Error::Sentinel("invalid log-level");

namespace {
// The order must follow LogLevel's enum: "warning" sits at index 2 because WARNING is 2.
constexpr std::array<std::string_view, 5> kLevelTexts = {"debug", "info", "warning", "error",
                                                         "silent"};
}  // namespace

std::string_view LogLevel::String() const {
  // The constructor takes any int64_t, so the range is checked before indexing: -1 or 5 gives
  // "unknown".
  return value >= 0 && value < static_cast<int64_t>(kLevelTexts.size()) ? kLevelTexts[value]
                                                                        : "unknown";
}

Error LogLevel::UnmarshalText(std::string_view text) {
  for (size_t i = 0; i < kLevelTexts.size(); ++i) {
    std::string_view key = kLevelTexts[i];
    // Equal lengths keep text[j] in bounds below and reject prefixes such as "warn".
    if (key.size() != text.size()) continue;
    bool same = true;
    for (size_t j = 0; j < key.size() && same; ++j) {
      char c = text[j];
      // Only the input is folded, and only ASCII letters, so table entries must stay lower case to
      // match.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == key[j];
    }
    if (same) {
      value = static_cast<int64_t>(i);
      return {};
    }
  }
  return ErrInvalidLogLevel;
}

}  // namespace torvane::log
