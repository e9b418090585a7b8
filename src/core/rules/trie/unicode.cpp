#include "core/rules/trie/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace torvane::trie {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at s[i]; `len` receives its byte count (1 for an invalid byte, which
// gives kInvalid).
char32_t DecodeAt(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return kInvalid;
  }
  if (i + n > s.size()) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return kInvalid;
  }
  len = n;
  return cp;
}

// The code point that ends at s[end-1] and its start.
size_t StartOfLast(std::string_view s) {
  size_t start = s.size() - 1;
  // A character has at most three continuation bytes; step back over them and check that the
  // sequence found really ends at the end of the text.
  for (size_t back = 0; back < 3 && start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80;
       ++back) {
    --start;
  }
  size_t len;
  if (DecodeAt(s, start, len) != kInvalid && start + len == s.size()) return start;
  return s.size() - 1;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C.UTF-8 locale carries the full Unicode case tables; it is made once and only read.
locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t LowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeAt(s, i, len);
    if (cp == kInvalid) {
      out += s[i];
    } else {
      Encode(LowerRune(cp), out);
    }
    i += len;
  }
  return out;
}

bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  size_t len;
  char32_t cp = DecodeAt(s, 0, len);
  return cp != kInvalid && IsSpaceRune(cp);
}

bool EndsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  size_t len;
  char32_t cp = DecodeAt(s, StartOfLast(s), len);
  return cp != kInvalid && IsSpaceRune(cp);
}

std::string ReverseRunes(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t w = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeAt(s, i, len);
    w -= len;
    s.copy(out.data() + w, len, i);
    i += len;
  }
  return out;
}

}  // namespace torvane::trie
