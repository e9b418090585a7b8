#pragma once
// The tunnel mode and the process-lookup mode as the configuration reads them: validated,
// lower-cased words. They stand in for the rule engine's own enumerations until those exist;
// each keeps the word and reads like them (any case accepted, one fixed error otherwise).
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::config {

// "invalid mode"
extern const Error ErrInvalidTunnelMode;
// "invalid find process mode"
extern const Error ErrInvalidFindProcessMode;

// "global", "rule" or "direct".
struct TunnelModeWord {
  std::string value = "rule";
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value; }
  bool operator==(const TunnelModeWord&) const = default;
};

// "strict", "always" or "off".
struct FindProcessModeWord {
  std::string value = "strict";
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value; }
  bool operator==(const FindProcessModeWord&) const = default;
};

}  // namespace torvane::config
