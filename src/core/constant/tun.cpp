#include "core/constant/tun.h"

#include <array>

#include "core/constant/enum_text.h"

namespace torvane::constant {

const Error ErrInvalidTunStack = Error::Sentinel("invalid tun stack");

namespace {
constexpr std::array<std::string_view, 3> kTunStackTexts = {"LwIP", "System", "Mixed"};
}  // namespace

std::string_view TUNStack::String() const { return TextOf(kTunStackTexts, value, "unknown"); }

Error TUNStack::UnmarshalText(std::string_view text) {
  // The keys are the lower-case forms of the texts, so any case parses.
  auto found = LookupFolded(std::span(kTunStackTexts), text);
  if (!found) return ErrInvalidTunStack;
  value = *found;
  return {};
}

}  // namespace torvane::constant
