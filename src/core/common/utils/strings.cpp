#include "core/common/utils/strings.h"

#include "core/common/maphash/maphash.h"

namespace torvane::utils {

const Error ErrNotStringOrArray = Error::Sentinel("value format error, must be string or array");

std::string Reverse(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t w = text.size();
  size_t i = 0;
  while (i < text.size()) {
    // One code point: a lead byte and its continuation bytes (a stray one stands alone).
    size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80 &&
           (static_cast<unsigned char>(text[i]) & 0xC0) == 0xC0 && j - i < 4)
      ++j;
    w -= j - i;
    out.replace(w, j - i, text.substr(i, j - i));
    i = j;
  }
  return out;
}

uint64_t MapHash(std::string_view text) {
  static const maphash::Seed seed = maphash::MakeSeed();
  return maphash::String(seed, text);
}

}  // namespace torvane::utils
