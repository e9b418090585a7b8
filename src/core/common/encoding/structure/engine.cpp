// The decoding steps shared by the option decoder and the typed YAML reader: scalars, texts,
// lists, maps and records, each following the rules of its engine (see decoder.h, unmarshal.h).
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "core/common/encoding/structure/decoder.h"
#include "core/common/encoding/structure/unmarshal.h"
#include "core/common/encoding/utf8.h"
#include "core/common/encoding/yaml/number.h"

namespace torvane::structure {

// ---- key folding ----

namespace {

// Folds a single code point to the form used for comparison and returns it unchanged when no rule
// applies. Only folds that give one code point are handled, so a letter such as ß is not expanded
// to ss.
uint32_t FoldRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // The micro sign folds to the Greek small mu, so the two look-alikes compare equal.
  if (r == 0xB5) return 0x3BC;
  // 0xD7 is the multiplication sign, which sits among the capital letters but has no case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    // These four have no simple fold to a single code point and would otherwise be caught by the
    // pair rule below.
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149) return r;
    if (r == 0x178) return 0xFF;
    if (r == 0x17F) return 's';
    // Capital and small letters alternate in this block, usually with the capital on the even
    // code, as 0x100 to 0x101. In these two stretches the capital is odd, as 0x139 to 0x13A.
    bool odd_upper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_upper) return (r & 1) ? r + 1 : r;
    return (r & 1) ? r : r + 1;
  }
  // 0x3A2 is an unassigned gap where a capital final sigma would be.
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  // Final sigma folds to the ordinary one, so a word compares equal whichever of the two it ends
  // in.
  if (r == 0x3C2) return 0x3C3;
  // The accented Greek capitals do not share the distance of 32 and need their own offsets, for
  // example 0x388 + 37 = 0x3AD.
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF)) return (r & 1) ? r : r + 1;
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

using utf8::AppendRune;

}  // namespace

// Decodes the UTF-8 by hand, folds each code point and encodes it again. For Ä, the bytes C3 84
// give (3 << 6) | 4 = 0xC4, which folds to 0xE4 and is written as C3 A4. The output may differ in
// length from the input, since the three-byte Kelvin sign becomes a single k.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(FoldRune(c));
      ++i;
      continue;
    }
    // A length of 0 marks a stray continuation byte, 0x80 to 0xBF, which cannot start a character.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t r = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    // The length is tested before the continuation bytes are read, so a character cut off at the
    // end of the text is not read past it.
    bool valid = len > 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; valid && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) valid = false;
      r = (r << 6) | (cc & 0x3F);
    }
    // Just one byte is passed over, so the bytes after it are examined again as possible starts of
    // a character.
    if (!valid) {  // not UTF-8: the byte as it is
      out += s[i];
      ++i;
      continue;
    }
    AppendRune(out, FoldRune(r));
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string DashKeyRewrite(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// ---- tags ----

std::string_view FieldDesc::Tag(std::string_view key) const {
  // Walks the key:"value" pairs from the left, and the first pair with the wanted key wins. The
  // result is a view into the tag text, not a copy. A missing key and an empty value both give an
  // empty view, so callers cannot tell them apart.
  std::string_view t = tags;
  while (!t.empty()) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    size_t colon = t.find(':');
    // A malformed pair ends the search, and whatever follows it is ignored.
    if (colon == std::string_view::npos || colon + 1 >= t.size() || t[colon + 1] != '"') break;
    std::string_view name = t.substr(0, colon);
    size_t close = t.find('"', colon + 2);
    if (close == std::string_view::npos) break;
    std::string_view value = t.substr(colon + 2, close - colon - 2);
    if (name == key) return value;
    t.remove_prefix(close + 1);
  }
  return {};
}

namespace detail {

namespace {

struct TagText {
  // Views the tag text, which must outlive this value. Empty means the field's declared name is
  // used, and "-" excludes the field.
  std::string_view key;
  bool omitempty = false;
  bool squash = false;   // squash named before remain
  bool remain = false;   // remain named before squash
  bool inline_ = false;  // the YAML reader's flattening option
};

// Splits a tag value at its commas: "name,omitempty" gives the key name and one option, ",remain"
// an empty key and one option. Unknown options are ignored.
TagText ParseTag(std::string_view t) {
  TagText out;
  size_t comma = t.find(',');
  out.key = t.substr(0, comma);
  // Set by the first of squash and remain, so a tag naming both follows the one written first.
  bool decided = false;
  while (comma != std::string_view::npos) {
    t.remove_prefix(comma + 1);
    comma = t.find(',');
    std::string_view opt = t.substr(0, comma);
    if (opt == "omitempty") out.omitempty = true;
    if (opt == "inline") out.inline_ = true;
    if (!decided && opt == "squash") out.squash = decided = true;
    if (!decided && opt == "remain") out.remain = decided = true;
  }
  return out;
}

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string JoinMessages(const std::vector<std::string>& m, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) out += sep;
    out += m[i];
  }
  return out;
}

// ---- the YAML reader's type errors ----

std::string DescribeForYaml(const Node& n) {
  switch (n.type()) {
    case yaml::Type::Sequence: return "a sequence";
    case yaml::Type::Mapping: return "a mapping";
    case yaml::Type::String: return "the text \"" + n.Text() + "\"";
    default: return "\"" + n.Text() + "\"";
  }
}

// Records the problem in c.errors and returns nothing, so that reading can go on with other
// values. Callers write "return YamlTypeError(...), Error()": the empty Error means no reason to
// stop, not that the value was stored.
void YamlTypeError(Ctx& c, const Node& src, const TypeOps& ops, std::string_view why = {}) {
  std::string msg = "yaml: line " + std::to_string(src.mark().line) + ": cannot read " +
                    DescribeForYaml(src) + " into " + ops.name();
  if (!why.empty()) msg += std::string(": ") + std::string(why);
  c.errors->emplace_back(src.mark().line, std::move(msg));
}

Error Unconvertible(const std::string& name, const Node& src, const TypeOps& ops) {
  return Error::New(Quote(name) + " expected type " + Quote(ops.name()) +
                    ", got unconvertible type " + Quote(yaml::TypeName(src.type())));
}

// Also used for unsigned and floating targets, whose messages therefore say "as int" as well.
Error CannotParseInt(const std::string& name, const Error& cause) {
  return Error::Wrap("cannot parse " + Quote(name) + " as int: " + cause.Text(), cause);
}

// Quotes the number as the source node spells it, so 1e10 appears in the message as 1e10.
Error OutOfRange(const std::string& name, const Node& src) {
  return CannotParseInt(name, Error::New("value \"" + src.Text() + "\" out of range"));
}

// Writes through an untyped pointer, so T has to be the exact type of the object at t; nothing
// here can check that.
template <class T>
void Store(void* t, T v) {
  *static_cast<T*>(t) = v;
}

// Narrows without a test. The width must already have been checked, by IntFits, TruncatedInt or a
// parser given the same bits, or the value would wrap.
void StoreInt(void* t, int bits, int64_t v) {
  switch (bits) {
    case 8: Store<int8_t>(t, static_cast<int8_t>(v)); break;
    case 16: Store<int16_t>(t, static_cast<int16_t>(v)); break;
    case 32: Store<int32_t>(t, static_cast<int32_t>(v)); break;
    default: Store<int64_t>(t, v); break;
  }
}

void StoreUint(void* t, int bits, uint64_t v) {
  switch (bits) {
    case 8: Store<uint8_t>(t, static_cast<uint8_t>(v)); break;
    case 16: Store<uint16_t>(t, static_cast<uint16_t>(v)); break;
    case 32: Store<uint32_t>(t, static_cast<uint32_t>(v)); break;
    default: Store<uint64_t>(t, v); break;
  }
}

void StoreFloat(void* t, int bits, double v) {
  if (bits == 32)
    Store<float>(t, static_cast<float>(v));
  else
    Store<double>(t, v);
}

// For 8 bits the limit is 128, so -128 fits while -129 and 128 do not. The early return for 64
// bits keeps the shift and the negation from overflowing.
bool IntFits(int64_t v, int bits) {
  if (bits >= 64) return true;
  int64_t lim = int64_t{1} << (bits - 1);
  return v >= -lim && v < lim;
}

// The test for 64 bits comes first because shifting by the full width is undefined.
bool UintFits(uint64_t v, int bits) { return bits >= 64 || v < (uint64_t{1} << bits); }

// A floating number truncated toward zero, when that fits the signed or unsigned width.
bool TruncatedInt(double f, int bits, int64_t& out) {
  // NaN and infinity are turned away first, since converting them to an integer is undefined.
  if (!std::isfinite(f)) return false;
  double t = std::trunc(f);
  // Both bounds are powers of two that a double holds exactly. The largest int64 is not, so the
  // upper test uses >= against 2^63.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(t);
  // out is already written when the narrower width fails, so callers must go by the result.
  return IntFits(out, bits);
}
bool TruncatedUint(double f, int bits, uint64_t& out) {
  if (!std::isfinite(f)) return false;
  double t = std::trunc(f);
  // Truncation comes before the sign test, so -0.5 becomes zero and is accepted, while -1.0 is
  // refused.
  if (t < 0 || t >= 18446744073709551616.0) return false;
  out = static_cast<uint64_t>(t);
  return UintFits(out, bits);
}

// NaN and infinity pass because a 32-bit float can hold them. A finite 1e39 is above its maximum
// and fails.
bool FloatFits(double v, int bits) {
  return bits != 32 || !std::isfinite(v) || std::fabs(v) <= std::numeric_limits<float>::max();
}

// ---- option decoder scalars ----

Error DecodeBool(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps& ops) {
  // The comma expression stores the value and then yields the empty Error that means success.
  if (src.IsBool()) return Store<bool>(t, src.AsBool()), Error();
  if (c.lenient && src.IsInt()) return Store<bool>(t, src.AsInt() != 0), Error();
  if (c.lenient && src.IsUint()) return Store<bool>(t, src.AsUint() != 0), Error();
  return Unconvertible(name, src, ops);
}

// Every numeric source is tested against the width: a number that does not fit fails like the
// same number written as text, instead of wrapping to another value.
Error DecodeInt(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps& ops) {
  int64_t v = 0;
  if (src.IsInt()) {
    v = src.AsInt();
    if (!IntFits(v, ops.bits)) return OutOfRange(name, src);
  } else if (c.lenient && src.IsUint()) {
    return OutOfRange(name, src);  // above the largest int64
  } else if (c.lenient && src.IsFloat()) {
    if (!TruncatedInt(src.AsFloat(), ops.bits, v)) return OutOfRange(name, src);
  } else if (c.lenient && src.IsString()) {
    // The parser receives the field's width and does the range check itself, so its value can be
    // stored directly.
    auto r = yaml::ParseInt(src.Text(), ops.bits);
    if (!r.ok()) return CannotParseInt(name, r.error());
    v = *r;
  } else {
    return Unconvertible(name, src, ops);
  }
  StoreInt(t, ops.bits, v);
  return Error();
}

Error DecodeUint(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps& ops) {
  uint64_t v = 0;
  if (src.IsUint()) {
    v = src.AsUint();
  } else if (c.lenient && src.IsInt()) {
    // The sign is tested before the cast, which would turn -1 into 2^64 - 1.
    if (src.AsInt() < 0) return OutOfRange(name, src);
    v = static_cast<uint64_t>(src.AsInt());
  } else if (c.lenient && src.IsFloat()) {
    if (!TruncatedUint(src.AsFloat(), ops.bits, v)) return OutOfRange(name, src);
  } else if (c.lenient && src.IsString()) {
    auto r = yaml::ParseUint(src.Text(), ops.bits);
    if (!r.ok()) return CannotParseInt(name, r.error());
    v = *r;
  } else {
    return Unconvertible(name, src, ops);
  }
  // Sources that are integers have not been compared with the width yet; for texts and floating
  // numbers this repeats an earlier check.
  if (!UintFits(v, ops.bits)) return OutOfRange(name, src);
  StoreUint(t, ops.bits, v);
  return Error();
}

Error DecodeFloat(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps& ops) {
  double v = 0;
  if (src.IsFloat()) {
    v = src.AsFloat();
    if (!FloatFits(v, ops.bits)) return OutOfRange(name, src);
  } else if (src.IsUint()) {
    // Integers need no range check, because even the largest uint64, about 1.8e19, is far below
    // the 32-bit float maximum. Large ones may lose digits in the conversion.
    v = static_cast<double>(src.AsUint());
  } else if (c.lenient && src.IsInt()) {
    v = static_cast<double>(src.AsInt());
  } else if (c.lenient && src.IsString()) {
    auto r = yaml::ParseFloat(src.Text(), ops.bits);
    if (!r.ok()) return CannotParseInt(name, r.error());
    v = *r;
  } else {
    return Unconvertible(name, src, ops);
  }
  StoreFloat(t, ops.bits, v);
  return Error();
}

Error DecodeString(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps& ops) {
  std::string text;
  bool ok = false;
  // The text goes into a local first, so a failed conversion leaves the target as it was. ok needs
  // no test here: with the option decoder a failure always comes back as an Error.
  if (Error e = DecodeText(c, name, src, text, ops, ok)) return e;
  *static_cast<std::string*>(t) = std::move(text);
  return Error();
}

// A dynamic value holds the source as it is (sharing its children).
Error SetInterface(const Node& src, void* t) {
  *static_cast<Node*>(t) = src;
  return Error();
}

Error OptionScalar(Ctx& c, const std::string& name, const Node& src, void* t, const TypeOps& ops) {
  switch (ops.kind) {
    case Kind::Bool: return DecodeBool(c, name, src, t, ops);
    case Kind::Int: return DecodeInt(c, name, src, t, ops);
    case Kind::Uint: return DecodeUint(c, name, src, t, ops);
    case Kind::Float: return DecodeFloat(c, name, src, t, ops);
    case Kind::String: return DecodeString(c, name, src, t, ops);
    case Kind::Dynamic: return SetInterface(src, t);
    default: return Error::New("type " + std::string(KindName(ops.kind)) + " not support");
  }
}

// ---- YAML reader scalars ----

bool Yaml11Bool(const Node& src, bool& v) {
  // Quoted words stay texts, so a plain yes is true while "yes" in quotes is a type error for a
  // boolean field.
  if (!src.IsString() || !src.Plain()) return false;
  static const std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : kTrue)
    if (src.Text() == w) return v = true, true;
  for (auto w : kFalse)
    if (src.Text() == w) return v = false, true;
  return false;
}

// Mismatches are added to the error list and return an empty Error, leaving the target unchanged.
// An unsupported kind is the one real Error here, and it ends the reading.
Error YamlScalar(Ctx& c, const Node& src, void* t, const TypeOps& ops) {
  switch (ops.kind) {
    case Kind::Bool: {
      bool v = false;
      if (src.IsBool())
        v = src.AsBool();
      else if (!Yaml11Bool(src, v))
        return YamlTypeError(c, src, ops), Error();
      Store<bool>(t, v);
      return Error();
    }
    case Kind::Int: {
      int64_t v = 0;
      bool fits = false;
      // An unsigned source enters none of these branches and leaves fits false, so it is reported
      // as out of range and not as a wrong type. Floating numbers must be whole: 3.0 is taken, 2.9
      // is a type error.
      if (src.IsInt())
        v = src.AsInt(), fits = IntFits(v, ops.bits);
      else if (src.IsFloat() && std::trunc(src.AsFloat()) == src.AsFloat())
        fits = TruncatedInt(src.AsFloat(), ops.bits, v);
      else if (!src.IsUint())
        return YamlTypeError(c, src, ops), Error();
      if (!fits) return YamlTypeError(c, src, ops, "out of range"), Error();
      StoreInt(t, ops.bits, v);
      return Error();
    }
    case Kind::Uint: {
      uint64_t v = 0;
      // In the signed branch below, v is assigned inside the condition, after the sign test, so a
      // negative number never reaches the cast.
      bool fits = false;
      if (src.IsUint())
        v = src.AsUint(), fits = UintFits(v, ops.bits);
      else if (src.IsInt())
        fits = src.AsInt() >= 0 && UintFits(v = static_cast<uint64_t>(src.AsInt()), ops.bits);
      else if (src.IsFloat() && std::trunc(src.AsFloat()) == src.AsFloat())
        fits = TruncatedUint(src.AsFloat(), ops.bits, v);
      else
        return YamlTypeError(c, src, ops), Error();
      if (!fits) return YamlTypeError(c, src, ops, "out of range"), Error();
      StoreUint(t, ops.bits, v);
      return Error();
    }
    case Kind::Float: {
      double v = 0;
      if (src.IsFloat())
        v = src.AsFloat();
      else if (src.IsInt())
        v = static_cast<double>(src.AsInt());
      else if (src.IsUint())
        v = static_cast<double>(src.AsUint());
      else
        return YamlTypeError(c, src, ops), Error();
      if (!FloatFits(v, ops.bits)) return YamlTypeError(c, src, ops, "out of range"), Error();
      StoreFloat(t, ops.bits, v);
      return Error();
    }
    case Kind::String:
      // Any scalar is accepted and its text is taken as it stands, without the exponent form that
      // the option decoder gives to floating numbers.
      if (!src.IsScalar()) return YamlTypeError(c, src, ops), Error();
      *static_cast<std::string*>(t) = src.Text();
      return Error();
    case Kind::Dynamic: *static_cast<Node*>(t) = src; return Error();
    default: return Error::New("type " + std::string(KindName(ops.kind)) + " not support");
  }
}

// ---- records ----

struct Slot {
  // Kept together with the address of the field in one particular record, since the fields of
  // flattened records lie in other objects than the root.
  const FieldDesc* field;
  void* loc;
};

// The fields of a record and of the records flattened into it, in the decoder's order: the
// record's own fields first, then those of each flattened record in the order they were met.
void CollectFields(Ctx& c, void* target, const RecordInfo& info, std::vector<Slot>& fields,
                   std::optional<Slot>& remain, std::vector<std::string>& messages) {
  std::deque<std::pair<void*, const RecordInfo*>> queue{{target, &info}};
  while (!queue.empty()) {
    auto [rec, ri] = queue.front();
    queue.pop_front();
    for (const FieldDesc& f : ri->fields) {
      const TypeOps& fo = *f.ops();
      void* loc = f.locate(rec);
      const TypeOps* inner = &fo;
      void* inner_loc = loc;
      bool set_ref = false;
      // A set optional is looked through to the value it holds. An empty one stays as it is, so an
      // embedded empty optional is later treated as an ordinary field.
      if (fo.kind == Kind::Optional) {
        if (void* v = fo.optional_value(loc, false)) {
          inner = fo.element();
          inner_loc = v;
          set_ref = true;
        }
      }
      TagText tag = ParseTag(f.Tag(c.tag_key));
      // squash counts for both engines and inline for the YAML reader alone. An embedded field
      // needs no option, but an empty optional has no record whose fields could be filled.
      bool flatten = tag.squash || (c.yaml && tag.inline_) ||
                     (f.embedded && (fo.kind != Kind::Optional || set_ref));
      if (flatten) {
        // An empty optional with a squash option ends in the error branch, because inner still
        // describes the optional and not the record inside it.
        if (inner->kind == Kind::Record) {
          queue.emplace_back(inner_loc, inner->record());
        } else {
          messages.push_back(std::string(f.name) +
                             ": unsupported type for squash: " + std::string(KindName(fo.kind)));
        }
      } else if (tag.remain && !c.yaml) {
        // A single catch-all is kept, so one met later replaces an earlier one.
        remain = Slot{&f, loc};
      } else {
        fields.push_back(Slot{&f, loc});
      }
    }
  }
}

// The index of the entry whose text key is `key`, or -1.
long FindKey(const Node& src, std::string_view key) {
  // The first of several equal keys wins. A key that is not a text, such as the number 1, does not
  // match.
  for (size_t i = 0; i < src.size(); ++i) {
    const Node& k = src.KeyAt(i);
    if (k.IsString() && k.Text() == key) return static_cast<long>(i);
  }
  return -1;
}

// Matches each collected field to a source key, decodes its value, hands the leftovers to the
// catch-all and reports missing keys last. Problems are gathered and not returned at once, so a
// failed call may leave the record partly filled.
Error DecodeStructFromMap(Ctx& c, const std::string& name, const Node& src, void* t,
                          const TypeOps& ops) {
  if (!src.IsMapping())
    return Error::New(Quote(name) + " expected a map, got " + Quote(yaml::TypeName(src.type())));
  std::vector<std::string> messages;
  std::vector<Slot> fields;
  std::optional<Slot> remain;
  CollectFields(c, t, *ops.record(), fields, remain, messages);

  std::vector<bool> consumed(src.size(), false);
  std::vector<std::string> folded;  // rewritten, case-folded text keys, made on first need
  std::vector<std::string> unset;
  for (const Slot& s : fields) {
    TagText tag = ParseTag(s.field->Tag(c.tag_key));
    // Skipped before the lookup, so an excluded field is neither filled nor reported as unset.
    if (tag.key == "-") continue;
    std::string key(tag.key.empty() ? s.field->name : tag.key);
    long idx = FindKey(src, key);
    std::string field_name = key;
    if (idx < 0) {
      if (c.rewriter) field_name = c.rewriter(key);
      std::string want = FoldCase(field_name);
      // Emptiness doubles as the sign that the list has not been built yet, so records whose keys
      // all match exactly never pay for folding.
      if (folded.empty() && src.size()) {
        folded.resize(src.size());
        for (size_t i = 0; i < src.size(); ++i) {
          const Node& k = src.KeyAt(i);
          if (k.IsString()) folded[i] = FoldCase(c.rewriter ? c.rewriter(k.Text()) : k.Text());
        }
      }
      // Among several keys that match loosely, the first in source order is taken.
      for (size_t i = 0; i < src.size(); ++i) {
        if (src.KeyAt(i).IsString() && folded[i] == want) {
          idx = static_cast<long>(i);
          break;
        }
      }
    }
    if (idx < 0) {
      if (!tag.omitempty) unset.push_back(field_name);
      continue;
    }
    // Marked before the writable test, so the key of a read-only field does not end up in the
    // catch-all.
    consumed[static_cast<size_t>(idx)] = true;
    if (!s.field->writable) continue;
    // Builds the dotted path used in messages: inside ws-opts the key port becomes ws-opts.port.
    // The root has an empty name and adds no dot.
    std::string full = name.empty() ? field_name : name + "." + field_name;
    if (Error e =
            DecodeValue(c, full, src.ValueAt(static_cast<size_t>(idx)), s.loc, *s.field->ops()))
      messages.push_back(e.Text());
  }
  if (remain) {
    Node rest = Node::Mapping();
    for (size_t i = 0; i < src.size(); ++i)
      if (!consumed[i]) rest.AddEntry(src.KeyAt(i), src.ValueAt(i));
    // With nothing left over, the catch-all field keeps its previous content.
    if (rest.size())
      if (Error e = DecodeValue(c, name, rest, remain->loc, *remain->field->ops()))
        messages.push_back(e.Text());
  }
  if (!unset.empty()) {
    std::sort(unset.begin(), unset.end());
    messages.push_back(Quote(name) + " has unset fields: " + JoinMessages(unset, ", "));
  }
  if (messages.empty()) return Error();
  return Error::New(JoinMessages(messages, ","));
}

Error YamlRecord(Ctx& c, const Node& src, void* t, const TypeOps& ops) {
  if (!src.IsMapping()) return YamlTypeError(c, src, ops), Error();
  std::vector<std::string> messages;
  std::vector<Slot> fields;
  std::optional<Slot> remain;
  CollectFields(c, t, *ops.record(), fields, remain, messages);
  // These messages concern the record's own tags and not the document, so they end the reading
  // before any field is written.
  if (!messages.empty()) return Error::New(JoinMessages(messages, ","));
  for (const Slot& s : fields) {
    TagText tag = ParseTag(s.field->Tag(c.tag_key));
    if (tag.key == "-") continue;
    // An untagged field Port is read from the key port. The document's keys are not folded, so
    // Port there would not match. Missing and unknown keys pass without an error.
    std::string key = tag.key.empty() ? FoldCase(s.field->name) : std::string(tag.key);
    long idx = FindKey(src, key);
    if (idx < 0 || !s.field->writable) continue;
    if (Error e =
            DecodeValue(c, key, src.ValueAt(static_cast<size_t>(idx)), s.loc, *s.field->ops()))
      return e;
  }
  return Error();
}

// ---- base64 for byte lists ----

Error Base64Decode(std::string_view in, std::string& out) {
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  out.clear();
  // The reported position is the start of the incomplete group: 3 characters give 0, 6 characters
  // give 4.
  if (in.size() % 4 != 0)
    return Error::New("illegal base64 data at input byte " + std::to_string(in.size() / 4 * 4));
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char ch = in[i + k];
      bool last_group = i + 4 == in.size();
      // Padding counts just in the last group, in its fourth place, or in the third when the
      // fourth is padding too. Elsewhere the "=" goes to value(), which refuses it.
      if (ch == '=' && last_group && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = value(ch);
      if (v[k] < 0 || pad)
        return Error::New("illegal base64 data at input byte " + std::to_string(i + k));
    }
    // Four 6-bit values make 24 bits. For "AQI=" the values 0, 16, 8 and 0 give 0x010200, and one
    // padding character drops the last byte, leaving 1 and 2.
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return Error();
}

}  // namespace

// Names the kind without its width, so an int64 field is "int" here, whereas messages built from
// ops.name() say int64.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Dynamic: return "interface";
    case Kind::Map: return "map";
    case Kind::Optional: return "ptr";
    case Kind::List: return "slice";
    case Kind::Record: return "struct";
    case Kind::Text: return "struct";
    case Kind::Custom: return "struct";
  }
  return "invalid";
}

Error DecodeValue(Ctx& c, const std::string& name, const Node& src, void* target,
                  const TypeOps& ops) {
  // Nulls are settled here, before the type's own decode function is called, so callers that come
  // through DecodeValue need no null check of their own.
  if (src.IsNull()) {
    // A null value leaves the target as it was; the YAML reader empties collections.
    if (c.yaml && (ops.kind == Kind::List || ops.kind == Kind::Map || ops.kind == Kind::Optional ||
                   ops.kind == Kind::Dynamic))
      ops.clear(target);
    return Error();
  }
  return ops.decode(c, name, src, target, ops);
}

Error DecodeScalar(Ctx& c, const std::string& name, const Node& src, void* target,
                   const TypeOps& ops) {
  return c.yaml ? YamlScalar(c, src, target, ops) : OptionScalar(c, name, src, target, ops);
}

Error DecodeStruct(Ctx& c, const std::string& name, const Node& src, void* target,
                   const TypeOps& ops) {
  return c.yaml ? YamlRecord(c, src, target, ops) : DecodeStructFromMap(c, name, src, target, ops);
}

// Has two ways to fail. The option decoder returns an Error, while the YAML reader records the
// problem and returns an empty one with ok false, so callers serving both must test ok before
// using the text.
Error DecodeText(Ctx& c, const std::string& name, const Node& src, std::string& text,
                 const TypeOps& ops, bool& ok) {
  ok = false;
  if (c.yaml) {
    if (!src.IsScalar()) return YamlTypeError(c, src, ops), Error();
    text = src.Text();
    ok = true;
    return Error();
  }
  // A refusal says that a string was expected, whatever the type of the field, because here the
  // text is an intermediate step.
  if (src.IsString())
    text = src.Text();
  else if (c.lenient && src.IsInt())
    text = std::to_string(src.AsInt());
  else if (c.lenient && src.IsUint())
    text = std::to_string(src.AsUint());
  else if (c.lenient && src.IsFloat())
    text = yaml::FormatFloatExponent(src.AsFloat());
  else
    return Unconvertible(name, src, *OpsOf<std::string>());
  ok = true;
  return Error();
}

Error TextParseFailed(Ctx& c, const std::string& name, const TypeOps& ops, const Error& cause) {
  if (c.yaml) return cause;
  return Error::Wrap("cannot parse " + Quote(name) + " as " + ops.name() + ": " + cause.Text(),
                     cause);
}

// The YAML reader takes the bytes of the text itself, the option decoder takes them as base64.
// When the decoding fails, out may hold the groups before the bad one.
Error BytesFromText(Ctx& c, const std::string& name, const Node& src, std::string& out) {
  if (c.yaml) {
    out = src.Text();
    return Error();
  }
  if (Error e = Base64Decode(src.Text(), out))
    return Error::Wrap("try decode " + Quote(name) + " by base64 error: " + e.Text(), e);
  return Error();
}

Error NotAList(Ctx& c, const std::string& name, const Node& src, const TypeOps& ops) {
  if (c.yaml) return YamlTypeError(c, src, ops), Error();
  return Error::New(Quote(name) + " is not a slice");
}

Error NotAMap(Ctx& c, const std::string& name, const Node& src, const TypeOps& ops) {
  if (c.yaml) return YamlTypeError(c, src, ops), Error();
  return Error::New(Quote(name) + " expected a map, got " + Quote(yaml::TypeName(src.type())));
}

// An empty result means that the null item is accepted. Strict decoding refuses it, except where
// the items are maps or lists.
Error NullItem(Ctx& c, const std::string& item_name, const TypeOps& elem) {
  if (c.yaml || c.lenient || elem.kind == Kind::Map || elem.kind == Kind::List) return Error();
  return Error::New(Quote(item_name) + " can not be null");
}

Error Collected(Ctx&, std::vector<std::string>& messages) {
  if (messages.empty()) return Error();
  return Error::New(JoinMessages(messages, ","));
}

// The YAML reader identifies values by line number, so it gets by without building a path.
std::string ItemName(Ctx& c, const std::string& name, size_t i) {
  if (c.yaml) return {};
  return name + "[" + std::to_string(i) + "]";
}

std::string EntryName(Ctx& c, const std::string& name, const Node& key) {
  if (c.yaml) return {};
  return name + "[" + (key.IsScalar() ? key.Text() : yaml::Describe(key)) + "]";
}

Node EncodeRecord(const void* v, const RecordInfo& info, std::string_view tag_key) {
  Node out = Node::Mapping();
  for (const FieldDesc& f : info.fields) {
    const TypeOps& fo = *f.ops();
    const void* loc = f.clocate(v);
    TagText tag = ParseTag(f.Tag(tag_key));
    if (tag.key == "-") continue;
    // inline flattens here for any tag key, since this function serves every tag alike. The
    // flattened entries are written at the field's own position, not after the record's other
    // fields as in CollectFields.
    bool flatten = tag.squash || tag.inline_ || f.embedded;
    if (flatten) {
      const void* inner = fo.kind == Kind::Optional ? fo.optional_cvalue(loc) : loc;
      const TypeOps* io = fo.kind == Kind::Optional ? fo.element() : &fo;
      // An embedded value that is not a record falls through and is written under its own key,
      // while an empty optional writes nothing.
      if (inner && io->kind == Kind::Record) {
        Node sub = EncodeRecord(inner, *io->record(), tag_key);
        for (size_t i = 0; i < sub.size(); ++i) out.Set(sub.KeyAt(i).Text(), sub.ValueAt(i));
        continue;
      }
      if (!inner) continue;
    }
    if (tag.omitempty && fo.is_zero(loc)) continue;
    std::string key(tag.key.empty() ? f.name : tag.key);
    out.Set(key, fo.encode(loc, tag_key));
  }
  return out;
}

Error UnmarshalRoot(const Node& doc, void* target, const TypeOps& ops) {
  // Each message keeps its line number so that the list can be sorted by position. The sort is
  // stable, so messages for the same line stay in the order they were found.
  std::vector<std::pair<uint32_t, std::string>> errors;
  Ctx c;
  c.yaml = true;
  c.tag_key = "yaml";
  c.errors = &errors;
  // A returned Error ends the reading at once, and the type errors collected so far are not
  // reported with it.
  if (Error e = DecodeValue(c, "", doc, target, ops)) return e;
  if (errors.empty()) return Error();
  // In the order of the text.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> messages;
  for (auto& [line, msg] : errors) messages.push_back(std::move(msg));
  return Error::New(JoinMessages(messages, "\n"));
}

}  // namespace detail

Error Decoder::DecodeRoot(const Node& source, void* target, const TypeOps& ops) const {
  // The state of a decode lives in this local, so the decoder itself stays unchanged between
  // calls.
  detail::Ctx c;
  c.tag_key = settings_.TagKey;
  c.lenient = settings_.LenientTypes;
  c.rewriter = settings_.KeyRewriter;
  // An absent source decodes like an empty mapping, so that required keys are reported.
  static const Node kEmpty = Node::Mapping();
  // Calls DecodeStruct directly, because DecodeValue would return early on a null source and the
  // required keys would go unreported.
  return detail::DecodeStruct(c, "", source.IsNull() ? kEmpty : source, target, ops);
}

}  // namespace torvane::structure
