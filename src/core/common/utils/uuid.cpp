/*
 * Turns UUIDs into text and back, and makes them from random bytes or a SHA-1 digest. Whichever
 * source fills the sixteen bytes, the makers then overwrite the version bits in byte 6 and the
 * variant bits in byte 8. UUIDMap joins the two sides: it tries Parse first and hashes the text
 * only when that fails.
 */
#include "core/common/utils/uuid.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "core/common/utils/fastrand.h"
#include "core/common/utils/strings.h"

namespace torvane::utils {

namespace {

const Error& ErrInvalidUUID() {
  static const Error e = Error::Sentinel("invalid UUID format");
  return e;
}

}  // namespace

std::string UUID::String() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

bool UUID::IsNil() const { return *this == kNilUUID; }

Result<UUID> UUID::Parse(std::string_view text) {
  // Only one wrapper is taken off, so braces after "urn:uuid:" stay in the text and fail the
  // length test.
  if (HasPrefixFold(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return ErrInvalidUUID();
  if (hyphenated && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-'))
    return ErrInvalidUUID();
  UUID u;
  size_t pos = 0;
  for (uint8_t& b : u.bytes) {
    // The hyphens were checked above and are skipped: after four bytes pos is 8 and moves to 9.
    // The last byte reads positions 34 and 35.
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    int hi = HexDigitValue(text[pos]), lo = HexDigitValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return ErrInvalidUUID();
    b = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

Result<UUID> NewUUIDV4() {
  UUID u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from got.
    ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low four bits and sets the version: 0xAB becomes 0x4B.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

UUID NewFastUUIDV4() {
  UUID u;
  const uint64_t hi = FastRandom64(), lo = FastRandom64();
  for (int i = 0; i < 8; ++i) {
    u.bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    u.bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  // SHA-1 gives 20 bytes, of which the first 16 are kept.
  std::copy(digest, digest + 16, u.bytes.begin());
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x50);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = UUID::Parse(text); u.ok()) return *u;
  return NewUUIDV5(kNilUUID, text);
}

}  // namespace torvane::utils
