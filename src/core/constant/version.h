#pragma once
// The core's name and version. The name is what log lines show as the source of the core's own
// connections and what those connections carry as their process name.
#include <string_view>

namespace torvane::constant {

inline constexpr std::string_view CoreName = "vostrel";
inline constexpr std::string_view CoreVersion = "1.10.0";

// The scheme from which the desktop application serves its own page; the control API trusts
// origins of this scheme as it trusts loopback ones.
inline constexpr std::string_view AppPageScheme = "tarnwell";

}  // namespace torvane::constant
