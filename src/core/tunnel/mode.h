#pragma once
// The tunnel's admission gate and its outbound choice after the super rules.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::tunnel {

// Which traffic is admitted: nothing, only the core's own in-process connections, everything.
struct TunnelStatus {
  enum : int32_t { Suspend = 0, Inner = 1, Running = 2 };
  int32_t value = Suspend;

  constexpr TunnelStatus() = default;
  constexpr TunnelStatus(int32_t v) : value(v) {}  // NOLINT
  constexpr operator int32_t() const { return value; }
  // "suspend", "inner", "running"; "Unknown" outside the table.
  std::string_view String() const;
};

// How the outbound is chosen when no super rule decides: the "GLOBAL" proxy, the rules, or
// "DIRECT".
struct TunnelMode {
  enum : int32_t { Global = 0, Rule = 1, Direct = 2 };
  int32_t value = Rule;

  constexpr TunnelMode() = default;
  constexpr TunnelMode(int32_t v) : value(v) {}  // NOLINT
  constexpr operator int32_t() const { return value; }
  // "global", "rule", "direct"; "Unknown" outside the table.
  std::string_view String() const;
  std::string MarshalText() const { return std::string(String()); }
  // Any case; "invalid mode" otherwise (the value is unchanged then).
  Error UnmarshalText(std::string_view text);
};

}  // namespace torvane::tunnel
