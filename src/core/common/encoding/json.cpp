/*
 * Writes JSON trees as compact text, parses text back into trees, and converts time points to and
 * from RFC 3339. Both dump overloads share one template that walks the tree with its own stack,
 * sending leaves to the scalar writer and object keys through the same string escaper as string
 * values. Parsing leaves the grammar to the library and turns its exceptions into error results.
 * The time functions stand apart from the JSON ones and work from local state, consuming or
 * appending text from left to right.
 */
#include "core/common/encoding/json.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include "core/common/encoding/format.h"

namespace torvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Quoted in error texts; the parser does not read it. The element names passed to TimeError are
// pieces of this layout.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 15];
  out += kHex[(cp >> 8) & 15];
  out += kHex[(cp >> 4) & 15];
  out += kHex[cp & 15];
}

// Length of the valid UTF-8 sequence at s[0..n), or 0 when it is invalid (overlong forms,
// surrogates and truncated sequences included).
size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
  // Needs n >= 1. An ASCII byte falls through to 0 like an invalid one, so the caller must handle
  // c < 0x80 first.
  const unsigned char c = s[0];
  // Tests the bound before reading, so a sequence cut off at the end of the text is not read past.
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // For example E0 9F BF would spell U+07FF, which fits in two bytes.
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s, bool html_safe) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          if (html_safe)
            AppendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
          break;
        default:
          // Covers the control characters without a short escape; 0x7F is not among them and is
          // copied as it is.
          if (c < 0x20)
            AppendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    const size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      // Skips one byte and tries again at the next, so a valid character after a bad byte
      // survives. A three-byte sequence missing its last byte gives two replacements, one per
      // leftover byte.
      out += "\\ufffd";
      i++;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. They are escaped whatever html_safe says.
    // Testing len == 3 first guarantees that the two following bytes exist.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      AppendUnicodeEscape(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Plain decimals between 1e-6 and 1e21, exponent form outside, both in their shortest form.
  const double abs = std::fabs(f);
  // Zero is excluded explicitly, since it is also below 1e-6 but must print as "0". The limits
  // also keep fixed notation short enough for buf; a value like 1e300 would need 301 digits.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  if (exponent) {
    // "1e-07" reads "1e-7".
    const size_t n = text.size();
    // to_chars writes at least two exponent digits, so "1e-07" becomes "1e-" plus "7". Positive
    // exponents start at 21 here and have no leading zero to drop.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
  }
  out += text;
}

void AppendBase64(std::string& out, const std::vector<uint8_t>& data) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  // Packs three bytes into 24 bits and emits them as four groups of six. The top group needs no
  // mask because v has no bits above 24.
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i) {
    // One or two bytes are left; absent ones count as zero bits and '=' pads to four characters.
    // The single byte 0x4D gives "TQ==".
    const uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

// Arrays and objects must not come here: Write opens them itself, and the default branch would
// turn them into null. Signed and unsigned integers are read separately so that values above the
// int64 maximum stay exact.
void WriteScalar(std::string& out, const auto& v, bool html_safe) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.template get<int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
    case T::number_float: AppendFloat(out, v.template get<double>()); return;
    case T::string: AppendString(out, v.template get_ref<const std::string&>(), html_safe); return;
    case T::binary: AppendBase64(out, v.get_binary()); return;
    default: out += "null"; return;
  }
}

// Writes without recursion, so that deeply nested documents cannot exhaust a small task stack.
template <typename J>
void Write(std::string& out, const J& root, bool html_safe) {
  // An open container: `it` is the next child to write, and `first` suppresses the comma before
  // the first one.
  struct Frame {
    const J* node;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  // Holds the value to write now; null means to carry on with the container on top of the stack.
  // The pointers and iterators refer into the caller's tree, which must not change during the
  // walk.
  const J* next = &root;
  for (;;) {
    if (next) {
      const J& v = *next;
      next = nullptr;
      if (v.is_array() || v.is_object()) {
        out += v.is_array() ? '[' : '{';
        stack.push_back({&v, v.cbegin(), true});
      } else {
        WriteScalar(out, v, html_safe);
      }
    }
    // Reached with an empty stack when the root itself is a scalar.
    if (stack.empty()) return;
    Frame& top = stack.back();
    // Checked before any comma or key is written, so an empty container closes at once as "[]" or
    // "{}".
    if (top.it == top.node->cend()) {
      out += top.node->is_array() ? ']' : '}';
      stack.pop_back();
      if (stack.empty()) return;
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (top.node->is_object()) {
      AppendString(out, top.it.key(), html_safe);
      out += ':';
    }
    next = &*top.it;
    // Advances before the child is entered, so that when a nested container is popped its parent
    // resumes at the following element. `top` must not be used after the next push, which may move
    // the frames.
    ++top.it;
  }
}

// Parsing stops at this nesting depth, as deeper documents are not written by honest peers.
constexpr int kMaxDepth = 10000;
// Thrown by the depth callback to leave the library's parser; a type of its own keeps it apart
// from the library's exceptions.
struct TooDeep {};

// `rest` is the input from the point where reading stopped, `element` the layout piece expected
// there: "2024/01" reports that "/01" cannot be parsed as "-".
Error TimeError(std::string_view text, std::string_view rest, std::string_view element) {
  return Errorf("parsing time %q as %q: cannot parse %q as %q", text, kRFC3339, rest, element);
}

// For input whose syntax is right but whose value is not, such as month 13.
Error RangeError(std::string_view text, std::string_view what) {
  return Errorf("parsing time %q: %s out of range", text, what);
}

}  // namespace

std::string DumpJson(const Json& value, bool html_safe) {
  std::string out;
  Write(out, value, html_safe);
  return out;
}

std::string DumpJson(const nlohmann::json& value, bool html_safe) {
  std::string out;
  Write(out, value, html_safe);
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  const Json::parser_callback_t limit = [](int depth, nlohmann::detail::parse_event_t event,
                                           Json&) {
    // The root container starts at depth 0, so 10000 nested levels pass and the next one throws.
    // Returning false instead would merely discard the value and let parsing go on.
    if (depth >= kMaxDepth && (event == nlohmann::detail::parse_event_t::object_start ||
                               event == nlohmann::detail::parse_event_t::array_start))
      throw TooDeep{};
    return true;
  };
  // parse_error derives from the library's general exception, so its handler has to come before
  // that one.
  try {
    return Json::parse(text, limit);
  } catch (const TooDeep&) {
    return Error::New("exceeded max depth");
  } catch (const nlohmann::json::parse_error& e) {
    // The reported byte counts the offending character, one past its offset.
    const size_t offset = e.byte == 0 ? 0 : e.byte - 1;
    // Only whitespace left means the text was cut short.
    if (offset >= text.size() ||
        text.find_first_not_of(" \t\r\n", offset) == std::string_view::npos)
      return Error::New("unexpected end of JSON input");
    // The check above guarantees that offset is inside the text. In {"a":x} the library reports
    // byte 6, which gives 'x' at offset 5.
    return Errorf("invalid character %q at offset %d", text[offset], offset);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

std::string FormatRFC3339Nano(SystemTime t, bool utc) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not toward zero, so that the fraction is non-negative before 1970 too: -0.5 s
  // becomes second -1 plus 500000000 ns.
  auto secs = floor<seconds>(ns_total);
  const int64_t nanos = (ns_total - secs).count();
  long offset = 0;
  if (!utc) {
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // If the conversion fails the offset stays 0 and the time is written in UTC with "Z".
    if (localtime_r(&tt, &tm)) offset = tm.tm_gmtoff;
  }
  // Shifting by the offset first lets plain calendar arithmetic yield the local date and clock
  // fields.
  const auto local = sys_seconds(secs) + seconds(offset);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);

  std::string out;
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  out.append(buf, n);
  // The non-zero test is also what ends the trimming loop at a digit: 1500000 ns is ".001500000"
  // and shrinks to ".0015".
  if (nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    while (buf[n - 1] == '0') n--;
    out.append(buf, n);
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // Splits the magnitude so that the sign is written once: -12600 s gives "-03:30".
    const long a = offset < 0 ? -offset : offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                      a / 60 % 60);
    out.append(buf, n);
  }
  return out;
}

Result<SystemTime> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  // The unread tail, which the two helpers below shorten as they match. On a mismatch they leave
  // it alone, so an error quotes the input from the failing element on. Date and clock ranges are
  // checked after the whole text has been read, so a syntax error further on is reported before a
  // bad month.
  std::string_view rest = text;
  // Reads exactly `digits` decimal digits.
  auto number = [&](int digits, int& value) {
    if (rest.size() < static_cast<size_t>(digits)) return false;
    value = 0;
    for (int k = 0; k < digits; k++) {
      const char c = rest[k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    rest.remove_prefix(digits);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  int year, month, mday, hour, minute, second;
  if (!number(4, year)) return TimeError(text, rest, "2006");
  if (!literal('-')) return TimeError(text, rest, "-");
  if (!number(2, month)) return TimeError(text, rest, "01");
  if (!literal('-')) return TimeError(text, rest, "-");
  if (!number(2, mday)) return TimeError(text, rest, "02");
  if (!literal('T')) return TimeError(text, rest, "T");
  if (!number(2, hour)) return TimeError(text, rest, "15");
  if (!literal(':')) return TimeError(text, rest, ":");
  if (!number(2, minute)) return TimeError(text, rest, "04");
  if (!literal(':')) return TimeError(text, rest, ":");
  if (!number(2, second)) return TimeError(text, rest, "05");
  int64_t nanos = 0;
  if (!rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      // Digits past the ninth are consumed but dropped, so a longer fraction is truncated, not
      // rounded.
      if (digits < 9) nanos = nanos * 10 + (rest[0] - '0');
      digits++;
      rest.remove_prefix(1);
    }
    if (digits == 0) return TimeError(text, rest, "Z07:00");
    // Scales a short fraction up to nanoseconds: ".5" is one digit, so 5 is multiplied by ten
    // eight times to 500000000.
    for (int k = digits; k < 9; k++) nanos *= 10;
  }
  int offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const bool neg = rest[0] == '-';
    // Keeps the sign, so that an error shows the zone from its start although the helpers have
    // moved `rest` on.
    const std::string_view at = rest;
    rest.remove_prefix(1);
    int oh, om;
    if (!number(2, oh) || !literal(':') || !number(2, om)) return TimeError(text, at, "Z07:00");
    if (oh > 23) return RangeError(text, "time zone offset hour");
    if (om > 59) return RangeError(text, "time zone offset minute");
    offset = (oh * 60 + om) * 60 * (neg ? -1 : 1);
  } else {
    return TimeError(text, rest, "Z07:00");
  }
  if (!rest.empty()) return Errorf("parsing time %q: extra text: %q", text, rest);

  // A bad month would also make ymd.ok() false, so it is tested first to be named as the month and
  // not as the day.
  if (month < 1 || month > 12) return RangeError(text, "month");
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(mday)};
  // ok() knows month lengths and leap years: February 29 passes in 2024 and fails in 2023.
  if (mday < 1 || !ymd.ok()) return RangeError(text, "day");
  if (hour > 23) return RangeError(text, "hour");
  if (minute > 59) return RangeError(text, "minute");
  // Second 60 is refused, so a leap second does not parse.
  if (second > 59) return RangeError(text, "second");
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is
  // 10:00Z.
  const auto tp = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  return SystemTime(
      duration_cast<SystemTime::duration>(tp.time_since_epoch() + nanoseconds(nanos)));
}

}  // namespace torvane
