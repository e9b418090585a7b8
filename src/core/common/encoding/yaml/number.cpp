#include "core/common/encoding/yaml/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace torvane::yaml {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

Error SyntaxError(std::string_view text) {
  return Error::New("invalid syntax: \"" + std::string(text) + "\"");
}

Error RangeError(std::string_view text) {
  return Error::New("value \"" + std::string(text) + "\" out of range");
}

// The magnitude of an unsigned digit text with its base prefix; `overflow` is set when it does
// not fit 64 bits (the syntax is still checked to the end).
Result<uint64_t> ParseMagnitude(std::string_view whole, std::string_view s, bool& overflow) {
  overflow = false;
  if (s.empty()) return SyntaxError(whole);
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, prefixed = true, s.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, prefixed = true, s.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, prefixed = true, s.remove_prefix(2);
    else
      base = 8, prefixed = true, s.remove_prefix(1);  // bare leading 0
  }
  // An underscore must stand between two digits, or between the prefix and a digit.
  bool last_digit = prefixed;  // the prefix counts as a digit for the underscore rule
  bool any_digit = false, last_underscore = false;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') {
      if (!last_digit) return SyntaxError(whole);
      last_digit = false;
      last_underscore = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return SyntaxError(whole);
    any_digit = true;
    last_digit = true;
    last_underscore = false;
    if (!overflow) {
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                  static_cast<uint64_t>(base))
        overflow = true;
      else
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (last_underscore || !any_digit) return SyntaxError(whole);  // "1_", "0x"
  return v;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  bool overflow = false;
  auto mag = ParseMagnitude(text, s, overflow);
  if (!mag.ok()) return mag.error();
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min| of the width
  if (overflow || *mag > (neg ? limit : limit - 1)) return RangeError(text);
  if (neg) return static_cast<int64_t>(~*mag + 1);
  return static_cast<int64_t>(*mag);
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return SyntaxError(text);
  bool overflow = false;
  auto mag = ParseMagnitude(text, text, overflow);
  if (!mag.ok()) return mag.error();
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (overflow || *mag > max) return RangeError(text);
  return *mag;
}

Result<double> ParseFloat(std::string_view text, int bits) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return SyntaxError(text);
  }
  if (s.empty()) return SyntaxError(text);
  const char* end = s.data() + s.size();
  if (bits == 32) {
    float f = 0;
    auto r = std::from_chars(s.data(), end, f, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow to zero is a rounding, overflow is not.
      double d = 0;
      auto r2 = std::from_chars(s.data(), end, d, std::chars_format::general);
      if (r2.ptr == end && r2.ec == std::errc() && std::fabs(d) < 1) return 0.0;
      return RangeError(text);
    }
    if (r.ec != std::errc() || r.ptr != end) return SyntaxError(text);
    return static_cast<double>(f);
  }
  double d = 0;
  auto r = std::from_chars(s.data(), end, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports values too small for the width as out of range too; they round to
    // zero, which is no overflow.
    auto epos = s.find_first_of("eE");
    if (epos != std::string_view::npos && epos + 1 < s.size() && s[epos + 1] == '-') return 0.0;
    return RangeError(text);
  }
  if (r.ec != std::errc() || r.ptr != end) return SyntaxError(text);
  return d;
}

std::string FormatFloatExponent(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[64];
  std::to_chars_result r;
  if (bits == 32)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& c : out)
    if (c == 'e') c = 'E';
  return out;
}

}  // namespace torvane::yaml
