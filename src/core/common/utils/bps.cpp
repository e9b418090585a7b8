/*
 * Turns a bandwidth text into bytes per second. A text that is wholly a signed integer gets a
 * megabit suffix and then goes through the same parser as texts that carry a unit, so both forms
 * follow one set of rules. No error is reported: text that does not fit the pattern yields 0.
 */
#include "core/common/utils/bps.h"

#include <charconv>
#include <limits>
#include <string>

namespace torvane::utils {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The whole text as a decimal integer with an optional sign, within 64 signed bits.
bool ParseInt(std::string_view s, int64_t& out) {
  // std::from_chars accepts a minus sign but not a plus, so one leading plus is dropped here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// "<digits><blanks><K|M|G|T|><B|b>ps"
uint64_t ParseRate(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return 0;
  std::string_view digits = s.substr(0, i);
  while (i < s.size() && IsSpace(s[i])) ++i;
  uint64_t multiplier = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': multiplier = 1000ULL, ++i; break;
      case 'M': multiplier = 1000000ULL, ++i; break;
      case 'G': multiplier = 1000000000ULL, ++i; break;
      case 'T': multiplier = 1000000000000ULL, ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  const bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;

  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // On overflow from_chars leaves n at 0, so the limit has to be set by hand.
  if (ec == std::errc::result_out_of_range) n = kMax;
  // Comparing against the quotient first keeps the multiplication from wrapping. For "100 Mbps",
  // 100 * 1000000 = 100000000 bits, and the shift by 3 gives 12500000 bytes.
  const uint64_t product = n > kMax / multiplier ? kMax : n * multiplier;
  return bits ? product >> 3 : product;
}

}  // namespace

uint64_t StringToBps(std::string_view text) {
  if (text.empty()) return 0;
  // A bare number counts in megabits per second.
  if (int64_t n = 0; ParseInt(text, n)) return ParseRate(std::to_string(n) + " Mbps");
  return ParseRate(text);
}

}  // namespace torvane::utils
