/*
 * Turns configuration text into one of a fixed set of lower-case words; both modes share ReadWord
 * and differ only in word list and error.
 */
#include "core/config/mode_words.h"

#include <array>

namespace torvane::config {

const Error ErrInvalidTunnelMode = Error::Sentinel("invalid mode");
const Error ErrInvalidFindProcessMode = Error::Sentinel("invalid find process mode");

namespace {

template <size_t N>
Error ReadWord(std::string_view text, const std::array<std::string_view, N>& words,
               std::string& out, const Error& err) {
  std::string lower(text);
  // Only ASCII letters are folded, independent of locale, so "Rule" becomes "rule" and matches.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view w : words) {
    if (lower == w) {
      // out is written only on a match, so a rejected word leaves the earlier value, such as the
      // default, in place.
      out = std::move(lower);
      return Error();
    }
  }
  return err;
}

constexpr std::array<std::string_view, 3> kTunnelModes = {"global", "rule", "direct"};
constexpr std::array<std::string_view, 3> kFindProcessModes = {"strict", "always", "off"};

}  // namespace

Error TunnelModeWord::UnmarshalText(std::string_view text) {
  return ReadWord(text, kTunnelModes, value, ErrInvalidTunnelMode);
}

Error FindProcessModeWord::UnmarshalText(std::string_view text) {
  return ReadWord(text, kFindProcessModes, value, ErrInvalidFindProcessMode);
}

}  // namespace torvane::config
