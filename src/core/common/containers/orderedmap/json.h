#pragma once
// JSON for OrderedMap: an object whose members keep the map's order. Only the top level is
// ordered by the map; values go through the JSON codec (nlohmann's to_json/from_json for V, or
// the encoder and decoder passed in).
#include <charconv>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/common/containers/orderedmap/orderedmap.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"

namespace torvane::orderedmap {

namespace json_detail {

template <typename K>
constexpr bool kIntKey = std::is_integral_v<K> && !std::is_same_v<K, bool>;

template <typename K>
std::string KeyText(const K& key) {
  if constexpr (kIntKey<K>) {
    return "\"" + std::to_string(key) + "\"";
  } else {
    static_assert(std::is_convertible_v<const K&, std::string_view>,
                  "OrderedMap JSON keys are texts or integers");
    return DumpJson(Json(std::string(std::string_view(key))), true);
  }
}

template <typename K>
Result<K> ParseKey(const std::string& text) {
  if constexpr (kIntKey<K>) {
    K v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
      return Error::New(Format("invalid integer key: %q", text));
    return v;
  } else {
    return K(text);
  }
}

struct DefaultEncode {
  template <typename V>
  Json operator()(const V& v) const {
    return Json(v);
  }
};

struct DefaultDecode {
  template <typename V>
  Error operator()(const Json& j, V& into) const {
    into = j.get<V>();
    return Error();
  }
};

}  // namespace json_detail

// The map as a JSON object, pairs oldest first, with web-safe escaping; "null" for no map.
template <typename K, typename V, typename H, typename E,
          typename Encode = json_detail::DefaultEncode>
Result<std::string> MarshalJSON(const OrderedMap<K, V, H, E>* m, Encode encode = {}) {
  if (m == nullptr) return std::string("null");
  std::string out = "{";
  for (const auto& p : *m) {
    if (&p != m->Oldest()) out += ',';
    out += json_detail::KeyText(p.Key);
    out += ':';
    try {
      out += DumpJson(encode(p.Value), true);
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
  }
  out += '}';
  return out;
}

// Fills the map from a parsed JSON object, in document order; pairs already present stay, and
// a repeated key keeps its first place and takes the last value. The first error is returned;
// the pairs set until then stay.
template <typename K, typename V, typename H, typename E,
          typename Decode = json_detail::DefaultDecode>
Error FromJson(OrderedMap<K, V, H, E>& m, const Json& j, Decode decode = {}) {
  if (!j.is_object()) return Error::New("expect JSON object open with '{'");
  for (auto it = j.begin(); it != j.end(); ++it) {
    Result<K> key = json_detail::ParseKey<K>(it.key());
    if (!key.ok()) return key.error();
    auto [value, present] = m.Get(*key);  // a present key decodes over its current value
    try {
      if (Error err = decode(it.value(), value)) return err;
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    m.Set(*key, std::move(value));
  }
  return Error();
}

template <typename K, typename V, typename H, typename E,
          typename Decode = json_detail::DefaultDecode>
Error UnmarshalJSON(OrderedMap<K, V, H, E>& m, std::string_view text, Decode decode = {}) {
  Result<Json> doc = ParseJson(text);
  if (!doc.ok()) return doc.error();
  return FromJson(m, *doc, decode);
}

}  // namespace torvane::orderedmap
