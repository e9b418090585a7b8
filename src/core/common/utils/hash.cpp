/*
 * Computes MD5 digests and reads and writes them as hexadecimal text or raw bytes. Both readers
 * check the length before they touch the digest. The text reader also decodes into a separate
 * buffer first, so a failed read leaves the old value in place.
 */
#include "core/common/utils/hash.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/common/utils/strings.h"

namespace torvane::utils {

const Error ErrInvalidHashLength = Error::Sentinel("invalid hash length");

namespace {

// Printable ASCII is shown next to its code, as in U+0067 'g'; other bytes appear as the code
// alone, which keeps control characters out of the message.
Error InvalidByte(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return Errorf("encoding/hex: invalid byte: U+%04X '%c'", b, c);
  return Errorf("encoding/hex: invalid byte: U+%04X", b);
}

}  // namespace

std::string HashType::String() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : md5_) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  // j stands on the low digit of each pair, so j / 2 is the output index: j = 3 reads text[2] and
  // text[3] and fills out[1].
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int hi = HexDigitValue(text[j - 1]), lo = HexDigitValue(text[j]);
    if (hi < 0) return InvalidByte(text[j - 1]);
    if (lo < 0) return InvalidByte(text[j]);
    out[j / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Here j equals text.size(), so j - 1 is the unpaired last character. If it is a bad digit, that
  // is reported ahead of the odd length.
  if (text.size() % 2 == 1) {
    if (HexDigitValue(text[j - 1]) < 0) return InvalidByte(text[j - 1]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

Error HashType::UnmarshalText(std::string_view text) {
  // 33 characters pass this check, since 33 / 2 is 16; DecodeHex then refuses them for the odd
  // length.
  if (text.size() / 2 != Len()) return ErrInvalidHashLength;
  auto decoded = DecodeHex(text);
  if (!decoded.ok()) return decoded.error();
  std::copy(decoded->begin(), decoded->end(), md5_.begin());
  return {};
}

Error HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != Len()) return ErrInvalidHashLength;
  std::copy(data.begin(), data.end(), md5_.begin());
  return {};
}

bool HashType::IsValid() const {
  for (uint8_t b : md5_)
    if (b) return true;
  return false;
}

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h.md5_.data(), &len, EVP_md5(), nullptr);
  return h;
}

HashType MakeHash(std::string_view data) {
  return MakeHash(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace torvane::utils
