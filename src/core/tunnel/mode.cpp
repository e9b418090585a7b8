/*
 * Converts the tunnel's status and mode between integer values and text through two tables.
 */
#include "core/tunnel/mode.h"

#include <array>

#include "core/constant/enum_text.h"

namespace torvane::tunnel {

namespace {
constexpr std::array<std::string_view, 3> kStatuses = {"suspend", "inner", "running"};
// The position is the enum value, so the order must follow TunnelMode: "direct" at index 2 parses
// to Direct = 2.
constexpr std::array<std::string_view, 3> kModes = {"global", "rule", "direct"};
}  // namespace

std::string_view TunnelStatus::String() const {
  return constant::TextOf(kStatuses, value, "Unknown");
}

std::string_view TunnelMode::String() const { return constant::TextOf(kModes, value, "Unknown"); }

Error TunnelMode::UnmarshalText(std::string_view text) {
  auto v = constant::LookupFolded(kModes, text);
  if (!v) return Error::New("invalid mode");
  value = static_cast<int32_t>(*v);
  return {};
}

}  // namespace torvane::tunnel
