/*
 * Fills the Bool and Int64 cells from text and JSON. Each function checks its whole input first
 * and ends in a single Store, so bad input leaves the old value in place and other threads never
 * see a half-read one.
 */
#include "core/common/atomic/atomic.h"

#include <charconv>
#include <limits>

#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"

namespace torvane::atomic {

namespace {

// The result is a view into s; blank input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The JSON kind of a value, as decode errors name it.
std::string Kind(const Json& j, std::string_view raw) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Numbers are quoted as written in raw, so 1.50 is not reformatted. This fits only while j is
    // the whole document that raw holds.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + std::string(TrimSpace(raw));
    default: return "value";
  }
}

Error CannotUnmarshal(const Json& j, std::string_view raw, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into value of type %s", Kind(j, raw), type);
}

}  // namespace

Error Bool::Parse(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") {
    Store(true);
    return Error();
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    Store(false);
    return Error();
  }
  return Errorf("parsing %q: invalid syntax", text);
}

Error Bool::UnmarshalJSON(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return Error();
  if (!doc->is_boolean()) return CannotUnmarshal(*doc, json, "bool");
  Store(doc->get<bool>());
  return Error();
}

Error Int64::Parse(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is removed first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The pointer comparison tells whether a plus was removed: "-5" passes, "+-5" is refused. The
  // end check refuses trailing text such as "12x", and since it precedes the range check, an
  // oversized number with trailing text is a syntax error.
  if (digits.empty() || (!digits.empty() && digits[0] == '-' && digits.data() != text.data()) ||
      ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Errorf("parsing %q: invalid syntax", text);
  }
  if (ec == std::errc::result_out_of_range) return Errorf("parsing %q: value out of range", text);
  Store(v);
  return Error();
}

Error Int64::UnmarshalJSON(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return Error();
  // is_number_integer is also true for unsigned values, so they are excluded here; -5 takes this
  // branch, 5 the next.
  if (doc->is_number_integer() && !doc->is_number_unsigned()) {
    Store(doc->get<int64_t>());
    return Error();
  }
  // 9223372036854775807 is the largest value accepted; one more would turn negative in the cast,
  // so it falls through to the error, as does 1.0.
  if (doc->is_number_unsigned() &&
      doc->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    Store(static_cast<int64_t>(doc->get<uint64_t>()));
    return Error();
  }
  return CannotUnmarshal(*doc, json, "int64");
}

}  // namespace torvane::atomic
