#pragma once
// The core log's levels. The current level filters console output only: every entry reaches
// the event stream whatever the level.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::log {

// "invalid log-level"
extern const Error ErrInvalidLogLevel;

// Prints "unknown" outside the table.
struct LogLevel {
  enum : int64_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, SILENT = 4 };
  int64_t value = INFO;

  constexpr LogLevel() = default;
  constexpr LogLevel(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
  std::string MarshalText() const { return std::string(String()); }
  // One of the five texts in any case; ErrInvalidLogLevel otherwise, leaving the value unchanged.
  Error UnmarshalText(std::string_view text);
};

}  // namespace torvane::log
