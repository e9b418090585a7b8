#pragma once
// JSON helpers for what the control API and the stored files need beyond the JSON library:
// documents that keep their key order, the compact web-safe text form, and RFC 3339 times with
// nanoseconds. Include this header only where JSON is used; it brings in the JSON library.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"

namespace torvane {

// A JSON document whose objects keep their keys in insertion (document) order.
using Json = nlohmann::ordered_json;

// Compact JSON text. Strings escape '"', '\\' and control characters (\n \r \t \b \f, others as
// \u00XX), invalid UTF-8 becomes \ufffd, and U+2028 and U+2029 are always written as \u2028 and
// \u2029 so that the text is safe inside a script. With `html_safe`, '<', '>' and '&' become
// \u003c, \u003e and \u0026. Floats take their shortest form ("1.5", "100", "1e+21", "1e-7");
// NaN and infinities, which JSON cannot hold, are written as null. Binary values are written
// as standard Base64 text.
std::string DumpJson(const Json& value, bool html_safe = true);
std::string DumpJson(const nlohmann::json& value, bool html_safe = true);

// Parses a JSON text (keeping key order). Errors read "unexpected end of JSON input" for a
// truncated text, "exceeded max depth" beyond 10000 nested levels and
// "invalid character 'x' at offset N" otherwise.
Result<Json> ParseJson(std::string_view text);

using SystemTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.999999999Z07:00": nanoseconds with trailing zeros trimmed (no fraction
// when they are all zero), the local offset, or "Z" when the offset is zero or `utc` is set.
std::string FormatRFC3339Nano(SystemTime t, bool utc = false);
// Parses an RFC 3339 time with optional fractional seconds (up to nine digits) and a "Z" or
// "+hh:mm"/"-hh:mm" offset. Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace torvane
