#pragma once
// Field tables: how a record describes its fields to the option decoder, the typed YAML reader
// and the encoder, once per record type.
//
//   struct SocksOption {
//     BasicOption Basic;
//     std::string Server;
//     uint16_t Port = 0;
//     std::optional<std::string> UserName;
//     static const structure::RecordInfo& Fields() {
//       using S = SocksOption;
//       static const structure::RecordInfo info{
//           structure::Embed<&S::Basic>("Basic"),
//           structure::Field<&S::Server>("Server", R"(proxy:"server")"),
//           structure::Field<&S::Port>("Port", R"(proxy:"port")"),
//           structure::Field<&S::UserName>("UserName", R"(proxy:"username,omitempty")"),
//       };
//       return info;
//     }
//   };
//
// A tag list holds one tag text per tag key, as `key:"text"` pairs separated by spaces; the
// text is the key name, then options after commas ("omitempty", "squash", "remain"). The key
// name "-" excludes the field; an empty key name stands for the declared name.
//
// Field types: bool, the signed and unsigned integers, float and double, std::string,
// yaml::Node (any value, kept as it is), std::optional<T>, std::vector<T>, map types
// (std::map, std::unordered_map and the like), records with Fields(), and types that
// specialise structure::TextCodec (they read themselves from a text) or structure::NodeCodec
// (they read a whole node).
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/common/encoding/yaml/node.h"
#include "core/common/runtime/error.h"

namespace torvane::structure {

using yaml::Node;

// A type that reads itself from a text, like an address prefix or an enumeration word:
//   template <> struct TextCodec<Prefix> {
//     static constexpr std::string_view kName = "Prefix";
//     static Error FromText(std::string_view text, Prefix& out);
//     static std::string ToText(const Prefix& v);
//   };
template <class T>
struct TextCodec;

// A type that reads a whole node itself (for example a text or a mapping form):
//   template <> struct NodeCodec<Tunnel> {
//     static constexpr std::string_view kName = "Tunnel";
//     static Error FromNode(const Node& n, Tunnel& out);  // errors are returned unchanged
//     static Node ToNode(const Tunnel& v);
//   };
template <class T>
struct NodeCodec;

enum class Kind : uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  String,
  Dynamic,
  Map,
  Optional,
  List,
  Record,
  Text,
  Custom
};

struct RecordInfo;
struct TypeOps;

namespace detail {
struct Ctx;
}  // namespace detail

// Everything the engines need to know about one C++ type, built at compile time.
struct TypeOps {
  Kind kind;
  int bits;  // integers and floating numbers
  std::string (*name)();
  Error (*decode)(detail::Ctx& c, const std::string& name, const Node& src, void* target,
                  const TypeOps& self);
  Node (*encode)(const void* v, std::string_view tag_key);
  bool (*is_zero)(const void* v);
  void (*clear)(void* v);         // to the empty value (lists, maps, optionals, nodes)
  const RecordInfo* (*record)();  // records
  const TypeOps* (*element)();    // lists, maps (value), optionals
  void* (*optional_value)(void* v, bool create);  // optionals: the contained value
  const void* (*optional_cvalue)(const void* v);
};

struct FieldDesc {
  std::string_view name;  // declared name
  std::string_view tags;  // `key:"text"` pairs
  bool embedded = false;
  bool writable = true;
  const TypeOps* (*ops)() = nullptr;
  void* (*locate)(void* record) = nullptr;
  const void* (*clocate)(const void* record) = nullptr;

  // The tag text under a tag key; empty when the field has none.
  std::string_view Tag(std::string_view key) const;
};

struct RecordInfo {
  RecordInfo(std::initializer_list<FieldDesc> f) : fields(f) {}
  std::vector<FieldDesc> fields;
};

template <class T>
concept HasFields = requires {
  { T::Fields() } -> std::same_as<const RecordInfo&>;
};
template <class T>
concept HasTextCodec = requires(std::string_view s, T& v) {
  { TextCodec<T>::FromText(s, v) } -> std::same_as<Error>;
};
// Types with their own text methods (the enumerations of the data model):
//   Error UnmarshalText(std::string_view); std::string MarshalText() const;
template <class T>
concept HasTextMethods = requires(T& v, const T& cv, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<Error>;
  { cv.MarshalText() } -> std::convertible_to<std::string>;
};
template <class T>
concept TextType = HasTextCodec<T> || HasTextMethods<T>;

template <class T>
concept HasNodeCodec = requires(const Node& n, T& v) {
  { NodeCodec<T>::FromNode(n, v) } -> std::same_as<Error>;
};

template <class T>
const TypeOps* OpsOf();

namespace detail {

template <class>
struct Member;
template <class C, class T>
struct Member<T C::*> {
  using Class = C;
  using Type = T;
};

// The member M of the record R that the table describes (M may be one that R inherits).
template <auto M, class R>
void* Locate(void* r) {
  return &(static_cast<R*>(r)->*M);
}
template <auto M, class R>
const void* CLocate(const void* r) {
  return &(static_cast<const R*>(r)->*M);
}

// What one decode call runs under: the option decoder's settings, or the typed YAML reader,
// which matches keys exactly, converts only what YAML itself converts, reports type errors with
// their lines (collected in `errors`) and clears lists, maps and optional values on null.
struct Ctx {
  bool yaml = false;
  std::string_view tag_key;
  bool lenient = false;
  std::string (*rewriter)(std::string_view) = nullptr;
  std::vector<std::pair<uint32_t, std::string>>* errors = nullptr;  // line, message
};

// The general step for one value (shared by every engine).
Error DecodeValue(Ctx& c, const std::string& name, const Node& src, void* target,
                  const TypeOps& ops);
Error DecodeScalar(Ctx& c, const std::string& name, const Node& src, void* target,
                   const TypeOps& ops);
// Lists of the kind names used in messages ("bool", "int", "string", "slice", "map", "ptr",
// "struct", ...).
std::string_view KindName(Kind k);
Error DecodeStruct(Ctx& c, const std::string& name, const Node& src, void* target,
                   const TypeOps& ops);
// The text a text-parsed type reads: false in `ok` when the node gives none (the reason is
// returned or, for the YAML reader, recorded).
Error DecodeText(Ctx& c, const std::string& name, const Node& src, std::string& text,
                 const TypeOps& ops, bool& ok);
Error TextParseFailed(Ctx& c, const std::string& name, const TypeOps& ops, const Error& cause);
// A list from a text: base64 for the option decoder, the text's bytes for the YAML reader.
Error BytesFromText(Ctx& c, const std::string& name, const Node& src, std::string& out);
Error NotAList(Ctx& c, const std::string& name, const Node& src, const TypeOps& ops);
Error NotAMap(Ctx& c, const std::string& name, const Node& src, const TypeOps& ops);
// A null list item: skipped (left zero) or refused.
Error NullItem(Ctx& c, const std::string& item_name, const TypeOps& elem);
// Map steps collect the messages of their entries and go on.
Error Collected(Ctx& c, std::vector<std::string>& messages);
std::string ItemName(Ctx& c, const std::string& name, size_t i);
std::string EntryName(Ctx& c, const std::string& name, const Node& key);
Node EncodeRecord(const void* v, const RecordInfo& info, std::string_view tag_key);

template <class T>
Error DecodeTextUnmarshaller(Ctx& c, const std::string& name, const Node& src, void* t,
                             const TypeOps&) {
  std::string text;
  bool ok = false;
  if (Error e = DecodeText(c, name, src, text, *OpsOf<T>(), ok)) return e;
  if (!ok) return Error();
  T value = *static_cast<T*>(t);
  Error e;
  if constexpr (HasTextCodec<T>)
    e = TextCodec<T>::FromText(text, value);
  else
    e = value.UnmarshalText(text);
  if (e) return TextParseFailed(c, name, *OpsOf<T>(), e);
  *static_cast<T*>(t) = std::move(value);
  return Error();
}

template <class T>
Error DecodeCustom(Ctx&, const std::string&, const Node& src, void* t, const TypeOps&) {
  return NodeCodec<T>::FromNode(src, *static_cast<T*>(t));
}

template <class T>
Error DecodeOptional(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps&) {
  auto& o = *static_cast<T*>(t);
  if (!o) o.emplace();
  return DecodeValue(c, name, src, &*o, *OpsOf<typename T::value_type>());
}

template <class T>
Error DecodeSlice(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps&) {
  using E = typename T::value_type;
  static_assert(!std::is_same_v<E, bool>, "use a list of a wrapper type, not std::vector<bool>");
  T& out = *static_cast<T*>(t);
  if constexpr (std::is_same_v<E, uint8_t>) {
    if (src.IsString()) {
      std::string bytes;
      if (Error e = BytesFromText(c, name, src, bytes)) return e;
      out.assign(bytes.begin(), bytes.end());
      return Error();
    }
  }
  if (!src.IsSequence()) return NotAList(c, name, src, *OpsOf<T>());
  // A new list replaces the old one only when every item decoded.
  T tmp;
  tmp.reserve(src.size());
  const TypeOps& eo = *OpsOf<E>();
  for (size_t i = 0; i < src.size(); ++i) {
    std::string item_name = ItemName(c, name, i);
    E& item = tmp.emplace_back();
    if (src[i].IsNull()) {
      if (Error e = NullItem(c, item_name, eo)) return e;
      continue;
    }
    if (Error e = DecodeValue(c, item_name, src[i], &item, eo)) return e;
  }
  out = std::move(tmp);
  return Error();
}

template <class T>
Error DecodeMap(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps&) {
  using K = typename T::key_type;
  using V = typename T::mapped_type;
  if (!src.IsMapping()) return NotAMap(c, name, src, *OpsOf<T>());
  T& out = *static_cast<T*>(t);
  std::vector<std::string> messages;
  for (size_t i = 0; i < src.size(); ++i) {
    auto entry = src.Entry(i);
    std::string entry_name = EntryName(c, name, entry.key);
    K key{};
    if (Error e = DecodeValue(c, entry_name, entry.key, &key, *OpsOf<K>())) {
      if (c.yaml) return e;
      messages.push_back(e.Text());
      continue;
    }
    V value{};
    if (entry.value.IsNull()) {
      if (!c.yaml) {
        messages.push_back("filed " + entry_name + " invalid");
        continue;
      }
    } else if (Error e = DecodeValue(c, entry_name, entry.value, &value, *OpsOf<V>())) {
      if (c.yaml) return e;
      messages.push_back(e.Text());
      continue;
    }
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return Collected(c, messages);
}

template <class T>
std::string TypeNameOf();

template <class T>
Node EncodeOf(const void* v, std::string_view tag_key) {
  const T& x = *static_cast<const T*>(v);
  if constexpr (std::is_same_v<T, bool>) {
    return Node::Bool(x);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Node::Int(static_cast<int64_t>(x));
  } else if constexpr (std::is_integral_v<T>) {
    return Node::Uint(static_cast<uint64_t>(x));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Node::Float(static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Node::String(x);
  } else if constexpr (std::is_same_v<T, Node>) {
    return x;
  } else if constexpr (HasTextCodec<T>) {
    return Node::String(TextCodec<T>::ToText(x));
  } else if constexpr (HasTextMethods<T>) {
    return Node::String(std::string(x.MarshalText()));
  } else if constexpr (HasNodeCodec<T>) {
    return NodeCodec<T>::ToNode(x);
  } else if constexpr (HasFields<T>) {
    return EncodeRecord(v, T::Fields(), tag_key);
  } else if constexpr (requires {
                         typename T::value_type;
                         x.has_value();
                       }) {
    return x ? EncodeOf<typename T::value_type>(&*x, tag_key) : Node();
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    Node m = Node::Mapping();
    for (const auto& [k, val] : x)
      m.AddEntry(EncodeOf<typename T::key_type>(&k, tag_key),
                 EncodeOf<typename T::mapped_type>(&val, tag_key));
    return m;
  } else {
    Node s = Node::Sequence();
    for (const auto& e : x) s.Append(EncodeOf<typename T::value_type>(&e, tag_key));
    return s;
  }
}

template <class T>
bool IsZeroOf(const void* v) {
  const T& x = *static_cast<const T*>(v);
  if constexpr (std::is_arithmetic_v<T>) {
    return x == T{};
  } else if constexpr (std::is_same_v<T, Node>) {
    return x.IsNull();
  } else if constexpr (TextType<T> && std::equality_comparable<T>) {
    return x == T{};
  } else if constexpr (HasTextCodec<T>) {
    return TextCodec<T>::ToText(x).empty();
  } else if constexpr (HasTextMethods<T>) {
    return std::string(x.MarshalText()).empty();
  } else if constexpr (HasNodeCodec<T> || HasFields<T>) {
    return false;  // records are never left out as empty
  } else if constexpr (requires { x.has_value(); }) {
    return !x.has_value();
  } else {
    return x.empty();
  }
}

template <class T>
void ClearOf(void* v) {
  T& x = *static_cast<T*>(v);
  if constexpr (std::is_same_v<T, Node>) {
    x = Node();
  } else if constexpr (requires { x.reset(); }) {
    x.reset();
  } else if constexpr (requires { x.clear(); }) {
    x.clear();
  }
}

template <class T>
constexpr TypeOps MakeOps() {
  TypeOps o{};
  o.name = &TypeNameOf<T>;
  o.encode = &EncodeOf<T>;
  o.is_zero = &IsZeroOf<T>;
  o.clear = &ClearOf<T>;
  if constexpr (std::is_same_v<T, bool>) {
    o.kind = Kind::Bool;
    o.decode = &DecodeScalar;
  } else if constexpr (std::is_integral_v<T>) {
    o.kind = std::is_signed_v<T> ? Kind::Int : Kind::Uint;
    o.bits = static_cast<int>(sizeof(T) * 8);
    o.decode = &DecodeScalar;
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "float or double");
    o.kind = Kind::Float;
    o.bits = static_cast<int>(sizeof(T) * 8);
    o.decode = &DecodeScalar;
  } else if constexpr (std::is_same_v<T, std::string>) {
    o.kind = Kind::String;
    o.decode = &DecodeScalar;
  } else if constexpr (std::is_same_v<T, Node>) {
    o.kind = Kind::Dynamic;
    o.decode = &DecodeScalar;
  } else if constexpr (TextType<T>) {
    o.kind = Kind::Text;
    o.decode = &DecodeTextUnmarshaller<T>;
  } else if constexpr (HasNodeCodec<T>) {
    o.kind = Kind::Custom;
    o.decode = &DecodeCustom<T>;
  } else if constexpr (HasFields<T>) {
    o.kind = Kind::Record;
    o.decode = &DecodeStruct;
    o.record = [] { return &T::Fields(); };
  } else if constexpr (requires(T & x) {
                         typename T::value_type;
                         x.has_value();
                         x.emplace();
                       }) {
    o.kind = Kind::Optional;
    o.decode = &DecodeOptional<T>;
    o.element = &OpsOf<typename T::value_type>;
    o.optional_value = [](void* v, bool create) -> void* {
      auto& x = *static_cast<T*>(v);
      if (!x && create) x.emplace();
      return x ? &*x : nullptr;
    };
    o.optional_cvalue = [](const void* v) -> const void* {
      const auto& x = *static_cast<const T*>(v);
      return x ? &*x : nullptr;
    };
  } else if constexpr (requires(T & x) {
                         typename T::key_type;
                         typename T::mapped_type;
                         x.insert_or_assign(std::declval<typename T::key_type>(),
                                            std::declval<typename T::mapped_type>());
                       }) {
    o.kind = Kind::Map;
    o.decode = &DecodeMap<T>;
    o.element = &OpsOf<typename T::mapped_type>;
  } else if constexpr (requires(T & x) {
                         typename T::value_type;
                         x.emplace_back();
                       }) {
    o.kind = Kind::List;
    o.decode = &DecodeSlice<T>;
    o.element = &OpsOf<typename T::value_type>;
  } else {
    static_assert(sizeof(T) == 0, "type is not supported by the option decoder");
  }
  return o;
}

template <class T>
inline constexpr TypeOps kOps = MakeOps<T>();

template <class T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, int>)
    return "int32";
  else if constexpr (std::is_integral_v<T>)
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, Node>)
    return "interface {}";
  else if constexpr (HasTextCodec<T>)
    return std::string(TextCodec<T>::kName);
  else if constexpr (requires { T::kTypeName; })
    return std::string(T::kTypeName);
  else if constexpr (HasTextMethods<T>)
    return "text";
  else if constexpr (HasNodeCodec<T>)
    return std::string(NodeCodec<T>::kName);
  else if constexpr (HasFields<T>)
    return "struct";
  else if constexpr (requires(T & x) { x.has_value(); })
    return "*" + TypeNameOf<typename T::value_type>();
  else if constexpr (requires { typename T::mapped_type; })
    return "map[" + TypeNameOf<typename T::key_type>() + "]" +
           TypeNameOf<typename T::mapped_type>();
  else
    return "[]" + TypeNameOf<typename T::value_type>();
}

}  // namespace detail

template <class T>
const TypeOps* OpsOf() {
  return &detail::kOps<T>;
}

// A field under its declared name with its tag list. R is the record the table describes; name
// it when the member is one that R inherits from a record without a table of its own (a
// settings record of a lower layer that the option record takes whole).
template <auto M, class R = typename detail::Member<decltype(M)>::Class>
requires std::derived_from<R, typename detail::Member<decltype(M)>::Class> FieldDesc
Field(std::string_view name, std::string_view tags = {}) {
  using T = typename detail::Member<decltype(M)>::Type;
  FieldDesc f;
  f.name = name;
  f.tags = tags;
  f.ops = &OpsOf<T>;
  f.locate = &detail::Locate<M, R>;
  f.clocate = &detail::CLocate<M, R>;
  return f;
}

// An embedded record (or an optional record): its fields count as the enclosing record's own.
template <auto M>
FieldDesc Embed(std::string_view name, std::string_view tags = {}) {
  FieldDesc f = Field<M>(name, tags);
  f.embedded = true;
  return f;
}

namespace detail {
template <class S, class B>
void* LocateBase(void* r) {
  return static_cast<B*>(static_cast<S*>(r));
}
template <class S, class B>
const void* CLocateBase(const void* r) {
  return static_cast<const B*>(static_cast<const S*>(r));
}
}  // namespace detail

// A base record B of S (a shared option record that S inherits): its fields count as S's own,
// like those of an embedded member. The table lists it where its fields belong in S's order.
template <class S, class B>
requires std::derived_from<S, B> FieldDesc EmbedBase(std::string_view name,
                                                     std::string_view tags = {}) {
  FieldDesc f;
  f.name = name;
  f.tags = tags;
  f.embedded = true;
  f.ops = &OpsOf<B>;
  f.locate = &detail::LocateBase<S, B>;
  f.clocate = &detail::CLocateBase<S, B>;
  return f;
}

// A field whose key is matched and consumed but whose value is never written.
template <auto M>
FieldDesc ReadOnly(std::string_view name, std::string_view tags = {}) {
  FieldDesc f = Field<M>(name, tags);
  f.writable = false;
  return f;
}

// The record as a mapping under the key names of `tag_key`: excluded fields are left out, and
// so are empty values of "omitempty" fields; embedded records are flattened.
template <class T>
Node Encode(const T& v, std::string_view tag_key) {
  return detail::EncodeOf<T>(&v, tag_key);
}

}  // namespace torvane::structure
