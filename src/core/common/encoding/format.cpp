/*
 * Renders printf-like format strings over an array of tagged arguments, appending to a caller's
 * string. FormatInto scans the format, turns each percent sequence into a FormatDirective and
 * hands it with the next argument to Printer::Value, which picks a renderer by the argument's
 * kind; the renderers build a body and mostly finish in Pad, which applies the width. Mistakes in
 * a format or its arguments do not fail the call but show up in the output as text starting with
 * "%!". FormatInto also returns the index of the error matched by %w, which MakeError uses with
 * the same argument array.
 */
#include "core/common/encoding/format.h"
#include "core/common/encoding/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace torvane {

// One parsed percent sequence. The defaults amount to a bare %v, which AppendExtra relies on. A
// precision of 0 differs from no precision, so has_prec must be tested before prec is used.
struct FormatDirective {
  char32_t verb = 'v';
  bool minus = false;  // pad on the right
  bool plus = false;   // always a sign; %+q: ASCII-only quoting
  bool sharp = false;  // alternate form: 0x prefixes, %#q back-quotes
  bool space = false;  // space for a sign; "% x" spaces between bytes
  bool zero = false;   // pad with leading zeros
  bool has_width = false;
  bool has_prec = false;
  int width = 0;
  int prec = 0;
};

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at s[0..n). Returns the code point and its byte length; an invalid
// or truncated sequence (also overlong forms and surrogates) yields kRuneError with length 1.
std::pair<char32_t, size_t> DecodeRune(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return {c, 1};
  // The bounds test comes first, so a sequence cut off by the end of the buffer is rejected
  // without reading past it.
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong two-byte forms, so the range begins at C2 and needs no
  // check of the result, unlike the longer forms below.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {char32_t(c & 0x1F) << 6 | (s[1] & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = char32_t(c & 0x0F) << 12 | char32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = char32_t(c & 0x07) << 18 | char32_t(s[1] & 0x3F) << 12 |
                   char32_t(s[2] & 0x3F) << 6 | (s[3] & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kRuneError, 1};
}

using utf8::AppendRune;

// Counts characters for width purposes. An invalid byte counts as one, as DecodeRune advances by 1
// there, so the loop always makes progress.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); count++) i += DecodeRune(p + i, s.size() - i).second;
  return count;
}

// Printable in the sense of quoting: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Control and format characters, non-ASCII spaces, private-use code points and
// non-characters are escaped.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  // The mask matches the last two code points of each plane, for example 0x1FFFE and 0x1FFFF as
  // well as 0xFFFE.
  if ((r >= 0xD800 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE)
    return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return true;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 15];
}

// Writes one code point as it appears between the given quotes. The quote and the backslash are
// tested first because they are printable and would otherwise go out bare.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x7F && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
  }
}

// Walks the text by character, so that multi-byte characters are judged whole by AppendEscapedRune
// and broken bytes are escaped one at a time.
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(p + i, s.size() - i);
    if (r == kRuneError && len == 1) {
      // An invalid byte keeps its value visible.
      out += "\\x";
      AppendHexByte(out, p[i]);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += len;
  }
  out += '"';
}

// Back-quoted text has no escapes, so a back-quote, an invalid byte, a byte order mark or a
// control character other than tab rules it out. A newline also counts as such a control.
bool CanBackquote(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(p + i, s.size() - i);
    if (r == kRuneError && len == 1) return false;
    if (r == '`' || r == 0xFEFF || (r < ' ' && r != '\t') || r == 0x7F) return false;
    i += len;
  }
  return true;
}

// Renders arguments into one string held by reference, which must outlive the Printer. Where a
// width has to cover a composed text, a second Printer writes the inner part to a local string
// first.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void Pad(std::string_view s, const FormatDirective& sp) {
    if (!sp.has_width || sp.width <= 0) {
      out_ += s;
      return;
    }
    // The width counts characters, not bytes: "é" is two bytes but at width 5 gets four fill
    // characters. Text longer than the width is kept whole.
    const size_t runes = RuneCount(s);
    if (runes >= static_cast<size_t>(sp.width)) {
      out_ += s;
      return;
    }
    const size_t fill = static_cast<size_t>(sp.width) - runes;
    if (sp.minus) {
      out_ += s;
      out_.append(fill, ' ');
    } else {
      out_.append(fill, sp.zero ? '0' : ' ');
      out_ += s;
    }
  }

  // Reports a verb that does not suit the argument, as in "%!z(type=value)". The value goes in
  // without padding, whatever width the directive has.
  void BadVerb(const FormatDirective& sp, const FormatArg& arg, std::string_view value) {
    out_ += "%!";
    AppendRune(out_, sp.verb);
    out_ += '(';
    out_ += arg.type;
    out_ += '=';
    out_ += value;
    out_ += ')';
  }

  // Builds the number from right to left at the end of buf, so the steps run in reverse of reading
  // order: digits, zeros, prefix, sign. Takes the magnitude and sign apart, and a base from 2 to
  // 16, the range of the digit tables.
  void Integer(uint64_t u, bool negative, int base, const FormatDirective& sp, bool upper) {
    // Digits, then zeros up to the precision, the prefix and the sign; padding with spaces.
    int prec = 0;
    if (sp.has_prec) {
      prec = sp.prec;
      // Zero with an explicit precision of 0 has no digits at all; just the width is filled, with
      // spaces.
      if (prec == 0 && u == 0) {
        FormatDirective pad = sp;
        pad.zero = false;
        Pad("", pad);
        return;
      }
    } else if (sp.zero && sp.has_width && !sp.minus) {
      // Zero padding is turned into a precision so that the zeros land after the sign: %05d of -42
      // gives precision 4, digits 0042, then "-0042". A base prefix is not counted, so %#06x of
      // 255 gives "0x0000ff", eight characters.
      prec = sp.width;
      if (negative || sp.plus || sp.space) prec--;
    }
    char buf[160];
    int i = sizeof buf;
    const char* digits = upper ? kUpperHex : kLowerHex;
    do {
      buf[--i] = digits[u % base];
      u /= base;
    } while (u != 0 && i > 0);
    // The cap leaves 40 of the 160 bytes free for the prefix and sign, which are written without
    // bounds checks.
    if (prec > 120) prec = 120;
    while (static_cast<int>(sizeof buf) - i < prec && i > 8) buf[--i] = '0';
    if (sp.sharp) {
      switch (base) {
        case 2:
          buf[--i] = 'b';
          buf[--i] = '0';
          break;
        case 8:
          // A leading zero already marks the number as octal, so 0 stays "0" instead of becoming
          // "00".
          if (buf[i] != '0') buf[--i] = '0';
          break;
        case 16:
          buf[--i] = upper ? 'X' : 'x';
          buf[--i] = '0';
          break;
      }
    }
    if (sp.verb == 'O') {
      buf[--i] = 'o';
      buf[--i] = '0';
    }
    if (negative)
      buf[--i] = '-';
    else if (sp.plus)
      buf[--i] = '+';
    else if (sp.space)
      buf[--i] = ' ';
    // Any zeros are already among the digits; filling with more here would put them in front of
    // the sign.
    FormatDirective pad = sp;
    pad.zero = false;
    Pad(std::string_view(buf + i, sizeof buf - i), pad);
  }

  // A negative value prints as U+FFFD. IntegerVerb passes -1 for numbers that cannot be a
  // character.
  void Rune(int64_t r, const FormatDirective& sp) {
    std::string s;
    AppendRune(s, r < 0 ? kRuneError : static_cast<char32_t>(r));
    Pad(s, sp);
  }

  void QuotedRune(int64_t r, const FormatDirective& sp) {
    // Surrogates and values outside Unicode are replaced before quoting, so they show as U+FFFD
    // rather than as an escape of the number.
    char32_t c = (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) ? kRuneError
                                                                         : static_cast<char32_t>(r);
    std::string s = "'";
    AppendEscapedRune(s, c, '\'', sp.plus);
    s += '\'';
    Pad(s, sp);
  }

  void SignedInt(int64_t v, const FormatDirective& sp, const FormatArg& arg) {
    const bool neg = v < 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63
    // does not fit the signed type.
    const uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    IntegerVerb(u, neg, v, sp, arg);
  }

  // Shared by signed and unsigned integers. u is the magnitude used for digits, while as_rune is
  // the value read as a character by %c and %q.
  void IntegerVerb(uint64_t u, bool neg, int64_t as_rune, const FormatDirective& sp,
                   const FormatArg& arg) {
    switch (sp.verb) {
      case 'v':
      case 'd': Integer(u, neg, 10, sp, false); return;
      case 'b': Integer(u, neg, 2, sp, false); return;
      case 'o':
      case 'O': Integer(u, neg, 8, sp, false); return;
      case 'x': Integer(u, neg, 16, sp, false); return;
      case 'X': Integer(u, neg, 16, sp, true); return;
      case 'c': Rune(neg ? -1 : as_rune, sp); return;
      case 'q': QuotedRune(neg ? -1 : as_rune, sp); return;
      case 'U': {
        FormatDirective u_directive = sp;
        u_directive.sharp = false;
        // At least four digits are shown: 0x41 gives "U+0041". Larger precisions are kept.
        if (!u_directive.has_prec || u_directive.prec < 4) {
          u_directive.has_prec = true;
          u_directive.prec = 4;
        }
        std::string s;
        Printer inner(s);
        FormatDirective digits = u_directive;
        // The width is withheld from the digits and applied once to the whole text, "U+" included.
        digits.has_width = false;
        inner.Integer(u, false, 16, digits, true);
        Pad("U+" + s, sp);
        return;
      }
      default: {
        std::string s;
        Printer inner(s);
        // A fresh directive keeps the flags, width and precision of the bad verb out of the
        // reported number.
        FormatDirective plain;
        plain.verb = 'd';
        inner.Integer(u, neg, 10, plain, false);
        BadVerb(sp, arg, s);
      }
    }
  }

  // Hex of a byte string: "6869", "% x" gives "68 69", "%#x" gives "0x6869".
  void HexBytes(std::string_view s, const FormatDirective& sp, bool upper) {
    const char* digits = upper ? kUpperHex : kLowerHex;
    size_t n = s.size();
    // Here the precision counts input bytes, unlike in Text and Quoted, where it counts
    // characters.
    if (sp.has_prec && static_cast<size_t>(sp.prec) < n) n = sp.prec;
    std::string h;
    // With the space flag a byte takes up to five characters, a separator, "0x" and two digits;
    // without it two, plus one prefix for the whole.
    h.reserve(n * (sp.space ? 5 : 2) + 2);
    for (size_t i = 0; i < n; i++) {
      if (sp.space && i > 0) h += ' ';
      // "%# x" prefixes each byte, "0x68 0x69", whereas "%#x" puts a single prefix in front. Empty
      // input gives no prefix.
      if (sp.sharp && (sp.space || i == 0)) {
        h += '0';
        h += upper ? 'X' : 'x';
      }
      const auto c = static_cast<unsigned char>(s[i]);
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    FormatDirective pad = sp;
    Pad(h, pad);
  }

  void Text(std::string_view s, const FormatDirective& sp) {
    if (sp.has_prec) {
      // Precision cuts the text to that many characters.
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      size_t i = 0;
      for (int k = 0; k < sp.prec && i < s.size(); k++) i += DecodeRune(p + i, s.size() - i).second;
      s = s.substr(0, i);
    }
    Pad(s, sp);
  }

  void Quoted(std::string_view s, const FormatDirective& sp) {
    // The cut is made before quoting, so the precision counts source characters and the closing
    // quote is always present: %.2q of héllo gives "hé" in quotes.
    if (sp.has_prec) {
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      size_t i = 0;
      for (int k = 0; k < sp.prec && i < s.size(); k++) i += DecodeRune(p + i, s.size() - i).second;
      s = s.substr(0, i);
    }
    std::string q;
    // Text that cannot be back-quoted falls back to double quotes, where the plus flag still
    // selects ASCII-only output.
    if (sp.sharp && CanBackquote(s)) {
      q.reserve(s.size() + 2);
      q += '`';
      q += s;
      q += '`';
    } else {
      q.reserve(s.size() + 2);
      AppendQuoted(q, s, sp.plus);
    }
    Pad(q, sp);
  }

  // Text verbs shared by texts, errors, durations and String() values.
  bool TextVerb(std::string_view s, const FormatDirective& sp) {
    switch (sp.verb) {
      case 'v':
      case 's':
      case 'w': Text(s, sp); return true;
      case 'q': Quoted(s, sp); return true;
      case 'x': HexBytes(s, sp, false); return true;
      case 'X': HexBytes(s, sp, true); return true;
      default: return false;
    }
  }

  // Without a precision, %g and %v print the shortest round-trip form, and bits decides whether
  // that means round trip as float or as double. The e and f verbs default to six decimals
  // instead.
  void Float(double v, int bits, const FormatDirective& sp, const FormatArg& arg) {
    std::string num;
    switch (sp.verb) {
      case 'v':
      case 'g':
      case 'G':
        if (sp.has_prec)
          num = CFloat(v, sp.verb == 'G' ? 'G' : 'g', sp.prec);
        else
          num = Shortest(v, bits, sp.verb == 'G');
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F': num = CFloat(v, static_cast<char>(sp.verb), sp.has_prec ? sp.prec : 6); break;
      default: BadVerb(sp, arg, Shortest(v, bits, false)); return;
    }
    FloatPad(std::move(num), sp);
  }

  // Sign and padding of a rendered float, with +Inf, -Inf and NaN never zero padded.
  void FloatPad(std::string num, const FormatDirective& sp) {
    // From here on num[0] is a sign or a space, so num[1] is the first character of the number
    // itself. This needs num to be non-empty.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      FormatDirective pad = sp;
      pad.zero = false;
      // The sign added above means nothing for NaN and is dropped unless a flag asked for it;
      // infinity keeps its plus sign.
      if (num[1] == 'N' && !sp.space && !sp.plus) num.erase(0, 1);
      Pad(num, pad);
      return;
    }
    if (sp.plus || num[0] != '+') {
      // Zeros go between sign and digits: %+08.2f of 3.14159 has num "+3.14", five characters, so
      // three zeros are inserted and "+0003.14" results.
      if (sp.zero && !sp.minus && sp.has_width && static_cast<size_t>(sp.width) > num.size()) {
        out_ += num[0];
        out_.append(sp.width - num.size(), '0');
        out_.append(num, 1);
        return;
      }
      Pad(num, sp);
      return;
    }
    // The plus sign was added for uniform handling and nobody asked for it, so it is removed. With
    // no sign in front, Pad may fill with zeros directly: %08.2f gives "00003.14".
    Pad(std::string_view(num).substr(1), sp);
  }

  static std::string CFloat(double v, char verb, int prec) {
    // Handled before snprintf, whose spelling of these values differs from the one FloatPad
    // recognises by its first letter.
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v)) return "NaN";
    // With this cap the longest %f text of a double has a sign, 309 integer digits, a point and
    // 200 decimals: 511 characters, which fit buf with the terminator.
    if (prec > 200) prec = 200;
    const char fmt[] = {'%', '.', '*', verb, 0};
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, prec, v);
    if (n < 0) return "NaN";
    if (n >= static_cast<int>(sizeof buf)) {
      std::string big(n + 1, '\0');
      std::snprintf(big.data(), big.size(), fmt, prec, v);
      big.resize(n);
      return big;
    }
    return std::string(buf, n);
  }

  // The shortest text that reads back as the same value: plain decimal for decimal exponents
  // from -4 to 5, exponent form beyond ("1e+06", "1.5e-05").
  static std::string Shortest(double v, int bits, bool upper) {
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v)) return "NaN";
    char buf[64];
    std::to_chars_result res;
    // The shortest digits depend on the type. A float 0.1 widened to double would print as
    // 0.10000000149011612, so it is narrowed back first.
    if (bits == 32)
      res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                          std::chars_format::scientific);
    else
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    // sci: [-]d[.ddd]e(+|-)dd
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
      out += '-';
      sci.remove_prefix(1);
    }
    const size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
      if (c != '.') digits += c;
    int exp = 0;
    // from_chars accepts a minus sign but not a plus sign, hence the extra step over '+'.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
    if (exp < -4 || exp >= 6) {
      out += digits[0];
      if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
      }
      out += upper ? 'E' : 'e';
      out += exp < 0 ? '-' : '+';
      int a = exp < 0 ? -exp : exp;
      // Exponents have at least two digits, as in printf output.
      if (a < 10) out += '0';
      out += std::to_string(a);
      return out;
    }
    // For 1.5e-04 digits is "15" and exp is -4: three zeros follow "0.", giving "0.00015".
    if (exp < 0) {
      out += "0.";
      out.append(-exp - 1, '0');
      out += digits;
      return out;
    }
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    // Too few digits to reach the point, so zeros fill the rest: 1e+02 has digits "1" and three
    // integer places, giving "100".
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
    return out;
  }

  // A null pointer prints as "<nil>" with %v but as a number with %p, %x and %X. Other verbs
  // report it as "%!" with the verb and "(<nil>)", without a type name.
  void Pointer(const void* p, const FormatDirective& sp, const FormatArg& arg) {
    const auto u = reinterpret_cast<uintptr_t>(p);
    switch (sp.verb) {
      case 'v':
        if (!p) {
          Pad("<nil>", sp);
          return;
        }
        [[fallthrough]];
      case 'p': {
        FormatDirective hex = sp;
        hex.sharp = true;
        Integer(u, false, 16, hex, false);
        return;
      }
      case 's':
        if (!p) {
          out_ += "%!s(<nil>)";
          return;
        }
        break;
      case 'x': Integer(u, false, 16, sp, false); return;
      case 'X': Integer(u, false, 16, sp, true); return;
      default: break;
    }
    if (!p) {
      out_ += "%!";
      AppendRune(out_, sp.verb);
      out_ += "(<nil>)";
      return;
    }
    std::string s;
    Printer inner(s);
    FormatDirective hex;
    hex.sharp = true;
    inner.Integer(u, false, 16, hex, false);
    BadVerb(sp, arg, s);
  }

  void Bytes(std::string_view s, const FormatDirective& sp, const FormatArg& arg) {
    switch (sp.verb) {
      case 's': Text(s, sp); return;
      case 'q': Quoted(s, sp); return;
      case 'x': HexBytes(s, sp, false); return;
      case 'X': HexBytes(s, sp, true); return;
      case 'v':
      // The directive is applied to each element, not to the list, so a width pads every number
      // separately: %4d of "hi" gives "[ 104  105]".
      case 'd': {
        out_ += '[';
        for (size_t i = 0; i < s.size(); i++) {
          if (i) out_ += ' ';
          Integer(static_cast<unsigned char>(s[i]), false, 10, sp, false);
        }
        out_ += ']';
        return;
      }
      default: BadVerb(sp, arg, "[...]");
    }
  }

  // Selects the renderer by arg.kind, which also says which field of arg holds the value; reading
  // another one would be wrong.
  void Value(const FormatArg& arg, const FormatDirective& sp) {
    using K = FormatArg::Kind;
    switch (arg.kind) {
      case K::kBool:
        if (sp.verb == 'v' || sp.verb == 't')
          Pad(arg.b ? "true" : "false", sp);
        else
          BadVerb(sp, arg, arg.b ? "true" : "false");
        return;
      case K::kInt: SignedInt(arg.i, sp, arg); return;
      case K::kUint:
        // Values above 0x7FFFFFFF are passed as -1, so %c and %q show U+FFFD instead of a
        // truncated character.
        IntegerVerb(arg.u, false, arg.u > 0x7FFFFFFF ? -1 : int64_t(arg.u), sp, arg);
        return;
      case K::kChar:
        // Characters print as themselves for these verbs; the others, %d, %x and %q among them, go
        // through the integer path.
        if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'c')
          Rune(arg.i, sp);
        else
          SignedInt(arg.i, sp, arg);
        return;
      case K::kFloat64: Float(arg.f, 64, sp, arg); return;
      case K::kFloat32: Float(arg.f, 32, sp, arg); return;
      case K::kString: {
        std::string_view s(arg.s.data, arg.s.size);
        if (!TextVerb(s, sp)) BadVerb(sp, arg, s);
        return;
      }
      case K::kBytes: Bytes(std::string_view(arg.s.data, arg.s.size), sp, arg); return;
      case K::kError: {
        const Error& e = *arg.e;
        // An empty error has no text to show, so it is handled before Text() is called.
        if (!e) {
          if (sp.verb == 'v') {
            Pad("<nil>", sp);
          } else {
            out_ += "%!";
            AppendRune(out_, sp.verb);
            out_ += "(<nil>)";
          }
          return;
        }
        if (!TextVerb(e.Text(), sp)) BadVerb(sp, arg, e.Text());
        return;
      }
      case K::kDuration: {
        // %d, %x and %X show the raw nanosecond count; text verbs get the readable form, such as
        // "1.5s".
        if (sp.verb == 'd') {
          SignedInt(arg.i, sp, arg);
          return;
        }
        const std::string s = FormatDuration(arg.i);
        if (sp.verb == 'x' || sp.verb == 'X')
          SignedInt(arg.i, sp, arg);
        else if (!TextVerb(s, sp))
          BadVerb(sp, arg, s);
        return;
      }
      case K::kPointer: Pointer(arg.p, sp, arg); return;
      // The callback gets the directive and writes straight to the output, so width and flags are
      // its own responsibility.
      case K::kCustom: arg.c.fn(arg.c.obj, sp, out_); return;
    }
  }

 private:
  std::string& out_;
};

// Writes "type=value" for an argument no verb used, with the value as a bare %v would show it.
void AppendExtra(std::string& out, const FormatArg& arg) {
  out += arg.type;
  out += '=';
  FormatDirective v;
  Printer(out).Value(arg, v);
}

}  // namespace

namespace format_detail {

void FormatValue(const FormatArg& arg, const FormatDirective& fs, std::string& out) {
  Printer(out).Value(arg, fs);
}

// Formats text already produced from a value. The original type is not known at this point, so a
// bad verb is reported under the name "value", as in "%!d(value=abc)".
void FormatStringer(std::string_view text, const FormatDirective& fs, std::string& out) {
  Printer p(out);
  if (p.TextVerb(text, fs)) return;
  FormatArg arg;
  arg.type = "value";
  p.BadVerb(fs, arg, text);
}

// These three use the same brackets and single spaces as Printer::Bytes does for %v, so lists look
// alike: "[1 2 3]".
void AppendRangeOpen(std::string& out) { out += '['; }
void AppendRangeSep(std::string& out) { out += ' '; }
void AppendRangeClose(std::string& out) { out += ']'; }

// Appends the formatted text to out and returns the index of the first %w argument holding a
// non-empty error, or -1. Arguments are consumed strictly from left to right, including those
// taken by '*'.
int FormatInto(std::string& out, std::string_view fmt, const FormatArg* args, size_t n) {
  out.reserve(out.size() + fmt.size() + n * 8);
  Printer printer(out);
  size_t arg_index = 0;
  int wrapped = -1;
  const size_t end = fmt.size();
  size_t i = 0;
  while (i < end) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    FormatDirective sp;
    // Flags.
    for (; i < end; i++) {
      const char c = fmt[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    // Width, then precision; '*' takes an int argument.
    auto number = [&](int& value) {
      bool any = false;
      value = 0;
      while (i < end && fmt[i] >= '0' && fmt[i] <= '9') {
        // Digits stop being added once the value reaches a million, so it stays below ten million
        // and cannot overflow int. The remaining digits are still skipped, or they would be taken
        // for the verb.
        if (value < 1000000) value = value * 10 + (fmt[i] - '0');
        i++;
        any = true;
      }
      return any;
    };
    // Takes a width or precision from the next argument. An argument of the wrong kind or out of
    // range is consumed too, which keeps later verbs matched to their arguments; the marker is
    // written and the verb then runs without that setting.
    auto star = [&](int& value, bool& present) {
      i++;
      present = false;
      if (arg_index < n && (args[arg_index].kind == FormatArg::Kind::kInt ||
                            args[arg_index].kind == FormatArg::Kind::kUint)) {
        const FormatArg& a = args[arg_index++];
        const int64_t v = a.kind == FormatArg::Kind::kInt ? a.i : static_cast<int64_t>(a.u);
        if (v >= -1000000 && v <= 1000000) {
          value = static_cast<int>(v);
          present = true;
          return;
        }
      } else if (arg_index < n) {
        arg_index++;
      }
      out += "%!(BADWIDTH)";
    };
    if (i < end && fmt[i] == '*') {
      star(sp.width, sp.has_width);
      // A negative width from an argument means left alignment, as the minus flag does: -8 pads on
      // the right to 8.
      if (sp.has_width && sp.width < 0) {
        sp.width = -sp.width;
        sp.minus = true;
        sp.zero = false;
      }
    } else {
      sp.has_width = number(sp.width);
    }
    if (i < end && fmt[i] == '.') {
      i++;
      if (i < end && fmt[i] == '*') {
        star(sp.prec, sp.has_prec);
        // A negative precision from an argument counts as none given.
        if (sp.has_prec && sp.prec < 0) sp.has_prec = false;
      } else {
        // A point without digits means precision 0, so "%.f" of 2.6 gives "3".
        number(sp.prec);
        sp.has_prec = true;
      }
    }
    // The format ended inside a sequence: "100%" gives "100%!(NOVERB)". Unused arguments are still
    // reported below.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(fmt.data());
    // The verb is decoded as a full character, so an unknown non-ASCII verb is skipped and
    // reported whole.
    auto [verb, len] = DecodeRune(p + i, end - i);
    i += len;
    sp.verb = verb;
    // A literal percent sign uses no argument, though any '*' before it already has.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg_index >= n) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[arg_index];
    // Only the first match is recorded; later %w verbs just print their error. The kind is checked
    // before arg.e is followed.
    if (verb == 'w' && wrapped < 0 && arg.kind == FormatArg::Kind::kError && *arg.e)
      wrapped = static_cast<int>(arg_index);
    arg_index++;
    printer.Value(arg, sp);
  }
  if (arg_index < n) {
    out += "%!(EXTRA ";
    for (size_t k = arg_index; k < n; k++) {
      if (k > arg_index) out += ", ";
      AppendExtra(out, args[k]);
    }
    out += ')';
  }
  return wrapped;
}

// wrapped must be FormatInto's result for this same args array. An index of 0 or more therefore
// points at a non-empty error argument, and a negative one yields an error without a cause.
Error MakeError(std::string text, const FormatArg* args, int wrapped) {
  if (wrapped < 0) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), *args[wrapped].e);
}

}  // namespace format_detail

// Prints nanoseconds in a compact form. Below one second a single unit is used, "1.5ms"; from
// there on hours, minutes and seconds, where minutes appear whenever hours do: 3600 seconds give
// "1h0m0s".
std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Unsigned negation covers the smallest int64_t as well.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (neg) out += '-';
  // Whole part and a fraction of `prec` decimal digits with trailing zeros dropped.
  auto with_fraction = [&](uint64_t v, int prec) {
    uint64_t scale = 1;
    for (int k = 0; k < prec; k++) scale *= 10;
    out += std::to_string(v / scale);
    uint64_t frac = v % scale;
    if (frac == 0) return;
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops. For 1050000 ns the fraction is 50000,
    // padded to "050000" and trimmed to "05", giving "1.05ms".
    f.insert(0, prec - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  };
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u < 1000) {
      with_fraction(u, 0);
      out += "ns";
    } else if (u < 1000000) {
      with_fraction(u, 3);
      out += "\xC2\xB5s";
    } else {
      with_fraction(u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t secs = u / kSecond;
  const uint64_t frac_ns = u % kSecond;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out += 'm';
  }
  // Seconds and their fraction are joined again in nanoseconds, below 60 * 10^9, so that one call
  // prints both.
  with_fraction((secs % 60) * kSecond + frac_ns, 9);
  out += 's';
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, false);
  return out;
}

// Shortens input to at most max bytes and marks the cut with an ellipsis, which comes on top of
// max. Input that fits is returned unchanged.
std::string CutForError(std::string_view input, size_t max) {
  if (input.size() <= max) return std::string(input);
  size_t end = max;
  // Back up over continuation bytes so that the cut falls between whole characters.
  while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
  std::string out(input.substr(0, end));
  out += "\u2026";
  return out;
}

}  // namespace torvane
