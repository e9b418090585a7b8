#pragma once
// printf-style formatting with the verbs the core's texts are written in:
//
//   %v  default form: integers in decimal, bool true/false, floats in shortest form (1.5, 1e+21),
//       texts raw, errors their text (an empty error "<nil>"), durations as "1m30s", values
//       with a String() member (or an ADL `ToString(v)`) through it, ranges as "[a b c]"
//   %s  text (also of errors, String() types and byte ranges)     %q  double-quoted, escaped text
//   %d  decimal integer   %x %X hex (of integers, or of the bytes of a text)   %o %b octal, binary
//   %c  character of a code point   %t  bool   %f %e %g  floats   %p  pointer   %w  error text
//   flags '-' '+' '#' ' ' '0', a width and a precision ("%-8s", "%.8x", "%#x", "%6.2f"), "%%".
//
// A verb that does not suit its argument renders as "%!d(string=hi)", a missing argument as
// "%!d(MISSING)" and extra arguments as "%!(EXTRA int=1)", so that a wrong format shows in the
// text instead of failing. Arguments are type-erased into `FormatArg` here; all rendering is in
// format.cpp, so this header stays light.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/common/runtime/error.h"

namespace torvane {

struct FormatDirective;  // one parsed directive: flags, width, precision, verb (format.cpp)

// One argument of a format call: a small tagged value or a pointer to the caller's object.
struct FormatArg {
  enum class Kind : uint8_t {
    kBool,
    kInt,
    kUint,
    kChar,
    kFloat64,
    kFloat32,
    kString,
    kBytes,
    kError,
    kDuration,
    kPointer,
    kCustom,
  };
  // Renders the object behind `obj` for one directive (values with String(), ranges).
  using CustomFn = void (*)(const void* obj, const FormatDirective& fs, std::string& out);

  Kind kind = Kind::kString;
  const char* type = "";  // type name in bad-verb texts ("int", "string", ...)
  union {
    bool b;
    int64_t i;  // kInt, kChar, kDuration (nanoseconds)
    uint64_t u;
    double f;
    const void* p;
    struct {
      const char* data;
      size_t size;
    } s;  // kString, kBytes
    const Error* e;
    struct {
      const void* obj;
      CustomFn fn;
    } c;
  };

  FormatArg() : i(0) {}
};

namespace format_detail {

// Renders one argument for one directive; used by the range and String() renderers below.
void FormatValue(const FormatArg& arg, const FormatDirective& fs, std::string& out);
// Renders a text produced by a String() member for one directive.
void FormatStringer(std::string_view text, const FormatDirective& fs, std::string& out);
void AppendRangeOpen(std::string& out);
void AppendRangeSep(std::string& out);
void AppendRangeClose(std::string& out);

// Formats into `out`; returns the index of the first argument consumed by %w, or -1.
int FormatInto(std::string& out, std::string_view fmt, const FormatArg* args, size_t n);
Error MakeError(std::string text, const FormatArg* args, int wrapped);

template <typename T>
inline constexpr bool kIsStringLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
concept HasStringMember = requires(const T& v) {
  {v.String()};
}
&&std::is_convertible_v<decltype(std::declval<const T&>().String()), std::string_view>;

template <typename T>
concept HasToString = requires(const T& v) {
  {ToString(v)};
}
&&std::is_convertible_v<decltype(ToString(std::declval<const T&>())), std::string_view>;

template <typename T>
concept DurationLike = requires(const T& v) {
  typename T::rep;
  typename T::period;
  {v.count()};
  T::period::num;
  T::period::den;
};

template <typename T>
concept RangeLike = requires(const T& v) {
  v.begin();
  v.end();
};

template <typename T>
using RangeElement = std::remove_cvref_t<decltype(*std::declval<const T&>().begin())>;

template <typename T>
concept ByteRange = requires(const T& v) {
  v.data();
  v.size();
}
&&(std::is_same_v<RangeElement<T>, uint8_t> || std::is_same_v<RangeElement<T>, char> ||
   std::is_same_v<RangeElement<T>, std::byte>);

template <typename T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint";
    else
      return "uint64";
  }
}

template <typename T>
void RenderStringer(const void* obj, const FormatDirective& fs, std::string& out) {
  const auto& v = *static_cast<const T*>(obj);
  if constexpr (HasStringMember<T>) {
    const auto text = v.String();
    FormatStringer(std::string_view(text), fs, out);
  } else {
    const auto text = ToString(v);
    FormatStringer(std::string_view(text), fs, out);
  }
}

template <typename T>
FormatArg MakeArg(const T& v);

template <typename T>
void RenderRange(const void* obj, const FormatDirective& fs, std::string& out) {
  const auto& r = *static_cast<const T*>(obj);
  AppendRangeOpen(out);
  bool first = true;
  for (const auto& elem : r) {
    if (!first) AppendRangeSep(out);
    first = false;
    FormatValue(MakeArg(elem), fs, out);
  }
  AppendRangeClose(out);
}

template <typename T>
FormatArg MakeArg(const T& v) {
  using K = FormatArg::Kind;
  FormatArg a;
  if constexpr (std::is_same_v<T, Error>) {
    a.kind = K::kError;
    a.type = "error";
    a.e = &v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = K::kPointer;
    a.type = "nil";
    a.p = nullptr;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    a.kind = K::kString;
    a.type = "string";
    if (v == nullptr) {
      a.kind = K::kPointer;
      a.p = nullptr;
    } else {
      std::string_view sv(v);
      a.s = {sv.data(), sv.size()};
    }
  } else if constexpr (kIsStringLike<T>) {
    a.kind = K::kString;
    a.type = "string";
    std::string_view sv(v);
    a.s = {sv.data(), sv.size()};
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = K::kBool;
    a.type = "bool";
    a.b = v;
  } else if constexpr (std::is_same_v<T, char>) {
    a.kind = K::kChar;
    a.type = "char";
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, char16_t> ||
                       std::is_same_v<T, char8_t> || std::is_same_v<T, wchar_t>) {
    a.kind = K::kChar;
    a.type = "rune";
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = K::kInt;
    a.type = IntTypeName<T>();
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = K::kUint;
    a.type = IntTypeName<T>();
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<T, float>) {
    a.kind = K::kFloat32;
    a.type = "float32";
    a.f = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = K::kFloat64;
    a.type = "float64";
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (HasToString<T>) {
      a.kind = K::kCustom;
      a.type = "enum";
      a.c = {&v, &RenderStringer<T>};
    } else {
      return MakeArg(static_cast<std::underlying_type_t<T>>(v));
    }
  } else if constexpr (DurationLike<T>) {
    using P = typename T::period;
    a.kind = K::kDuration;
    a.type = "duration";
    if constexpr (std::is_floating_point_v<typename T::rep>) {
      a.i = static_cast<int64_t>(static_cast<double>(v.count()) * P::num * 1e9 / P::den);
    } else if constexpr (1000000000 % P::den == 0) {
      a.i = static_cast<int64_t>(v.count()) * (P::num * (1000000000 / P::den));
    } else {
      a.i = static_cast<int64_t>(v.count()) * P::num * 1000000000 / P::den;
    }
  } else if constexpr (HasStringMember<T> || HasToString<T>) {
    a.kind = K::kCustom;
    a.type = "value";
    a.c = {&v, &RenderStringer<T>};
  } else if constexpr (ByteRange<T>) {
    a.kind = K::kBytes;
    a.type = "bytes";
    a.s = {reinterpret_cast<const char*>(v.data()), static_cast<size_t>(v.size())};
  } else if constexpr (RangeLike<T>) {
    a.kind = K::kCustom;
    a.type = "list";
    a.c = {&v, &RenderRange<T>};
  } else if constexpr (std::is_pointer_v<T>) {
    a.kind = K::kPointer;
    a.type = "pointer";
    a.p = static_cast<const void*>(v);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it a String() member");
  }
  return a;
}

}  // namespace format_detail

// The type-erased form of one argument (for callers that forward argument packs).
template <typename T>
FormatArg MakeFormatArg(const T& v) {
  return format_detail::MakeArg(v);
}

// Appends the formatted text to `out`.
template <typename... Args>
void AppendFormat(std::string& out, std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    format_detail::FormatInto(out, fmt, nullptr, 0);
  } else {
    const FormatArg a[] = {format_detail::MakeArg(args)...};
    format_detail::FormatInto(out, fmt, a, sizeof...(Args));
  }
}

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::string out;
  AppendFormat(out, fmt, args...);
  return out;
}

// A new error whose text is the formatted text; the first Error given to a %w verb becomes its
// cause, so that `Is(Errorf("dial: %w", errors::Timeout), errors::Timeout)` holds.
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    format_detail::FormatInto(out, fmt, nullptr, 0);
    return format_detail::MakeError(std::move(out), nullptr, -1);
  } else {
    const FormatArg a[] = {format_detail::MakeArg(args)...};
    const int wrapped = format_detail::FormatInto(out, fmt, a, sizeof...(Args));
    return format_detail::MakeError(std::move(out), a, wrapped);
  }
}

// A duration in nanoseconds as "1h2m3.5s", "1.5ms", "2µs", "0s".
std::string FormatDuration(int64_t nanoseconds);
// A text double-quoted with escapes, as %q renders it.
std::string Quote(std::string_view text);

// How much of a configuration value or of wire input an error or log line quotes.
inline constexpr size_t kMaxQuotedInput = 256;
// The input itself when it is at most `max` bytes long; else its first `max` bytes (never
// splitting a UTF-8 sequence) followed by "…". Errors that quote what they refused use this, so
// that a huge payload does not come back whole in a reply or a log line.
std::string CutForError(std::string_view input, size_t max = kMaxQuotedInput);

}  // namespace torvane
