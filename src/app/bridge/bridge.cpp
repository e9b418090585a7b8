/*
 * Implements the strict number checks and field lookup used when the page's JSON is converted, and
 * the table that finds a method by name. A call looks up the name and hands the whole argument
 * list to the stored function, which converts it and runs the method. Conversions report a bad
 * value as an error and do not throw for it.
 */
#include "app/bridge/bridge.h"

#include <algorithm>
#include <cctype>

namespace torvane::app::bridge {

std::string JsonTypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "the number " + v.dump();
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "a value";
}

namespace {

// The page's number as a double plus whether it was written as an integer.
bool NumberIsWhole(const Json& v) {
  // True for signed and unsigned integers alike. Floats pass when they have no fraction: 3.0 does,
  // 3.5, infinity and NaN do not.
  if (v.is_number_integer()) return true;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

Error NotInteger(const Json& v, std::string_view what) {
  return Error::New("cannot use " + JsonTypeName(v) + " as a " + std::string(what));
}

}  // namespace

Result<int64_t> WholeNumber(const Json& v, int64_t lo, int64_t hi, std::string_view what) {
  if (v.is_null()) return int64_t{0};
  if (!v.is_number() || !NumberIsWhole(v)) return NotInteger(v, what);
  // Must come before the signed branch, which matches unsigned values too and would turn 2^63 into
  // a negative number.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return NotInteger(v, what);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return NotInteger(v, what);
    return i;
  }
  // A float: compare as doubles; 2^63 itself is out of range of int64.
  double d = v.get<double>();
  // INT64_MAX rounds up to 2^63 as a double, so the comparison with `hi` alone would let 2^63
  // through to a cast with undefined behaviour. The integer test after the cast catches what
  // rounding of the bounds hides.
  if (d < static_cast<double>(lo) ||
      d >= -static_cast<double>(std::numeric_limits<int64_t>::min()) || d > static_cast<double>(hi))
    return NotInteger(v, what);
  int64_t i = static_cast<int64_t>(d);
  if (i < lo || i > hi) return NotInteger(v, what);
  return i;
}

Result<uint64_t> WholeUnsigned(const Json& v, uint64_t hi, std::string_view what) {
  if (v.is_null()) return uint64_t{0};
  if (!v.is_number() || !NumberIsWhole(v)) return NotInteger(v, what);
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > hi) return NotInteger(v, what);
    return u;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0 || static_cast<uint64_t>(i) > hi) return NotInteger(v, what);
    return static_cast<uint64_t>(i);
  }
  double d = v.get<double>();
  // The literal is 2^64, the first double a uint64_t cannot hold; as above, `hi` may round up to
  // it.
  if (d < 0 || d >= 18446744073709551616.0 || d > static_cast<double>(hi))
    return NotInteger(v, what);
  uint64_t u = static_cast<uint64_t>(d);
  if (u > hi) return NotInteger(v, what);
  return u;
}

// The pointer leads into `object` and is valid only as long as that is. Among several keys that
// differ only in case, the first in iteration order is taken.
const Json* FindField(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  auto fold_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (fold_eq(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A name that is already bound is replaced.
void MethodTable::Add(std::string name, Method method) {
  methods_[std::move(name)] = std::move(method);
}

Result<Json> MethodTable::Call(std::string_view method, const Json& args) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return Error::New("unknown method: " + std::string(method));
  return it->second(args);
}

bool MethodTable::Has(std::string_view method) const {
  return methods_.find(method) != methods_.end();
}

// The names come out sorted, as the map keeps them.
std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, m] : methods_) out.push_back(name);
  return out;
}

}  // namespace torvane::app::bridge
