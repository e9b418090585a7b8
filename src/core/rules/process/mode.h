#pragma once
// When the tunnel looks up the program that owns a connection, apart from the lookup itself
// (process.h), so that the tunnel's header and the configuration need only this word.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::process {

// When the tunnel looks the owner up: strict (only when a rule needs it), always, off.
struct FindProcessMode {
  enum : int32_t { Strict = 0, Always = 1, Off = 2 };
  int32_t value = Strict;

  constexpr FindProcessMode() = default;
  constexpr FindProcessMode(int32_t v) : value(v) {}  // NOLINT
  constexpr operator int32_t() const { return value; }

  // "strict" for any value outside the table.
  std::string_view String() const;
  std::string MarshalText() const { return std::string(String()); }
  // Any case; "invalid find process mode" otherwise (the value is unchanged then).
  Error Set(std::string_view text);
  Error UnmarshalText(std::string_view text) { return Set(text); }
};

}  // namespace torvane::process
