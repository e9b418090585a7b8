#pragma once
// JSON library bindings of the atomic cells: a record that embeds cells serialises them as
// plain values (`j["upload"] = stats.upload` writes a number). Decoding reads the value first
// and stores it only when it decoded, so a failed decode leaves the cell unchanged.
#include <string>
#include <string_view>

#include "core/common/atomic/atomic.h"
#include "core/common/encoding/json.h"

namespace nlohmann {

template <>
struct adl_serializer<torvane::atomic::Bool> {
  template <typename J>
  static void to_json(J& j, const torvane::atomic::Bool& v) {
    j = v.Load();
  }
  template <typename J>
  static void from_json(const J& j, torvane::atomic::Bool& v) {
    v.Store(j.template get<bool>());
  }
};

template <>
struct adl_serializer<torvane::atomic::Int64> {
  template <typename J>
  static void to_json(J& j, const torvane::atomic::Int64& v) {
    j = v.Load();
  }
  template <typename J>
  static void from_json(const J& j, torvane::atomic::Int64& v) {
    v.Store(j.template get<int64_t>());
  }
};

template <typename T>
struct adl_serializer<torvane::atomic::TypedValue<T>> {
  template <typename J>
  static void to_json(J& j, const torvane::atomic::TypedValue<T>& v) {
    j = v.Load();
  }
  template <typename J>
  static void from_json(const J& j, torvane::atomic::TypedValue<T>& v) {
    T value = j.template get<T>();
    v.Store(std::move(value));
  }
};

template <typename E>
struct adl_serializer<torvane::atomic::Int32Enum<E>> {
  template <typename J>
  static void to_json(J& j, const torvane::atomic::Int32Enum<E>& v) {
    j = v.Load();
  }
  template <typename J>
  static void from_json(const J& j, torvane::atomic::Int32Enum<E>& v) {
    v.Store(j.template get<E>());
  }
};

}  // namespace nlohmann

namespace torvane::atomic {

// The JSON text of a cell's current value.
template <typename Cell>
std::string MarshalJSON(const Cell& cell) {
  return DumpJson(Json(cell));
}

// Decodes a JSON text into a cell; on error the cell is unchanged and the decoder's error is
// returned.
template <typename Cell>
Error UnmarshalJSON(Cell& cell, std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc.ok()) return doc.error();
  try {
    doc->get_to(cell);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  return Error();
}

}  // namespace torvane::atomic
