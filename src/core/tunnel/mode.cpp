#include "core/tunnel/mode.h"

namespace torvane::tunnel {

std::string_view TunnelStatus::String() const {
  switch (value) {
    case Suspend:
      return "suspend";
    case Inner:
      return "inner";
    case Running:
      return "running";
    default:
      return "Unknown";
  }
}

std::string_view TunnelMode::String() const {
  switch (value) {
    case Global:
      return "global";
    case Rule:
      return "rule";
    case Direct:
      return "direct";
    default:
      return "Unknown";
  }
}

Error TunnelMode::UnmarshalText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (int32_t v : {Global, Rule, Direct}) {
    if (TunnelMode(v).String() == lower) {
      value = v;
      return {};
    }
  }
  return Error::New("invalid mode");
}

}  // namespace torvane::tunnel
