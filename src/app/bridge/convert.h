#pragma once
// Conversion of the page's JSON arguments into the parameters of bound methods, and of their
// results back into JSON. The page's numbers arrive as floating point: an integer parameter
// takes a number only when it is whole and fits the parameter's type, so a fraction or an
// out-of-range value is refused instead of being wrapped or cut. A null argument is the zero
// value of its parameter. Option records decode themselves (`static Result<T> FromJson`) with
// keys matched without regard to case.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"

namespace torvane::app::bridge {

// The JSON type's name in refusal texts ("number", "string", ...).
std::string JsonTypeName(const Json& v);

// A whole number that fits [lo, hi]; `what` names the parameter's type in the error text.
Result<int64_t> WholeNumber(const Json& v, int64_t lo, int64_t hi, std::string_view what);
Result<uint64_t> WholeUnsigned(const Json& v, uint64_t hi, std::string_view what);

template <typename T>
struct ArgConverter;

template <>
struct ArgConverter<std::string> {
  static Result<std::string> From(const Json& v) {
    if (v.is_null()) return std::string();
    if (!v.is_string()) return Error::New("cannot use " + JsonTypeName(v) + " as a text");
    return v.get<std::string>();
  }
};

template <>
struct ArgConverter<bool> {
  static Result<bool> From(const Json& v) {
    if (v.is_null()) return false;
    if (!v.is_boolean()) return Error::New("cannot use " + JsonTypeName(v) + " as a boolean");
    return v.get<bool>();
  }
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ArgConverter<T> {
  static constexpr const char* Name() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 4)
        return "signed 32-bit integer";
      else
        return "signed 64-bit integer";
    } else {
      if constexpr (sizeof(T) == 4)
        return "unsigned 32-bit integer";
      else
        return "unsigned 64-bit integer";
    }
  }
  static Result<T> From(const Json& v) {
    if constexpr (std::is_signed_v<T>) {
      auto r = WholeNumber(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name());
      if (!r) return r.error();
      return static_cast<T>(*r);
    } else {
      auto r = WholeUnsigned(v, std::numeric_limits<T>::max(), Name());
      if (!r) return r.error();
      return static_cast<T>(*r);
    }
  }
};

template <>
struct ArgConverter<double> {
  static Result<double> From(const Json& v) {
    if (v.is_null()) return 0.0;
    if (!v.is_number()) return Error::New("cannot use " + JsonTypeName(v) + " as a number");
    return v.get<double>();
  }
};

// Any value, unchanged (event payloads, free-form values).
template <>
struct ArgConverter<Json> {
  static Result<Json> From(const Json& v) { return v; }
};

template <typename T>
struct ArgConverter<std::vector<T>> {
  static Result<std::vector<T>> From(const Json& v) {
    std::vector<T> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return Error::New("cannot use " + JsonTypeName(v) + " as a list");
    for (size_t i = 0; i < v.size(); i++) {
      auto e = ArgConverter<T>::From(v[i]);
      if (!e)
        return Error::Wrap("element " + std::to_string(i) + ": " + e.error().Text(), e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }
};

template <typename T>
struct ArgConverter<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> From(const Json& v) {
    std::map<std::string, T> out;
    if (v.is_null()) return out;
    if (!v.is_object()) return Error::New("cannot use " + JsonTypeName(v) + " as an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto e = ArgConverter<T>::From(it.value());
      if (!e) return Error::Wrap("key " + Quote(it.key()) + ": " + e.error().Text(), e.error());
      out[it.key()] = std::move(*e);
    }
    return out;
  }
  static std::string Quote(const std::string& k) { return "\"" + k + "\""; }
};

// Option records: a type with `static Result<T> FromJson(const Json&)`.
template <typename T>
requires requires(const Json& j) {
  { T::FromJson(j) } -> std::same_as<Result<T>>;
}
struct ArgConverter<T> {
  static Result<T> From(const Json& v) {
    if (v.is_null()) return T{};
    if (!v.is_object()) return Error::New("cannot use " + JsonTypeName(v) + " as an option record");
    return T::FromJson(v);
  }
};

// Reads the record field `key` of an option object, matching the key without regard to case
// (an exact match wins over a case-folded one). Leaves `out` untouched when the key is absent.
const Json* FindField(const Json& object, std::string_view key);

template <typename T>
Error ReadField(const Json& object, std::string_view key, T& out) {
  const Json* v = FindField(object, key);
  if (v == nullptr) return {};
  auto r = ArgConverter<T>::From(*v);
  if (!r) return Error::Wrap("field " + std::string(key) + ": " + r.error().Text(), r.error());
  out = std::move(*r);
  return {};
}

}  // namespace torvane::app::bridge
