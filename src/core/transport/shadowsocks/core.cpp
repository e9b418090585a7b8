/*
 * Turns a cipher name and a key or password into an object that wraps connections. PickCipher
 * upper-cases the name, maps short forms through Alias and searches the AEAD table, then the
 * stream table. The entry found gives the key length and the factory; KeyFor supplies the key, and
 * the finished cipher goes into an AeadCipher or a StreamCipher. The tables are built on first use
 * and are constant from then on.
 */
#include "core/transport/shadowsocks/core.h"

#include <algorithm>
#include <map>

namespace torvane::transport::shadowsocks::core {

const Error ErrUnsupportedCipher = Error::Sentinel("cipher not supported");

namespace {

// One factory can serve several rows, so KeySize is what tells them apart: AESGCM stands behind
// the 16, 24 and 32 byte entries.
template <class C>
struct Entry {
  size_t KeySize;
  Result<C> (*Make)(std::span<const uint8_t>);
};

// Keys must be upper case, because PickCipher looks names up in that form. std::less<> lets a
// string_view be searched for without building a string.
const std::map<std::string, Entry<shadowaead::CipherPtr>, std::less<>>& AeadTable() {
  using namespace shadowaead;
  static const std::map<std::string, Entry<shadowaead::CipherPtr>, std::less<>> t{
      {"AEAD_AES_128_GCM", {16, AESGCM}},
      {"AEAD_AES_192_GCM", {24, AESGCM}},
      {"AEAD_AES_256_GCM", {32, AESGCM}},
      {"AEAD_AES_128_CCM", {16, AESCCM}},
      {"AEAD_AES_192_CCM", {24, AESCCM}},
      {"AEAD_AES_256_CCM", {32, AESCCM}},
      {"AEAD_CHACHA20_POLY1305", {32, Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, XChacha8Poly1305}},
      {"AES-128-GCM-SIV", {16, AESGCMSIV}},
      {"AES-256-GCM-SIV", {32, AESGCMSIV}},
      {"AEGIS-128L", {16, AEGIS128L}},
      {"AEGIS-256", {32, AEGIS256}},
      {"AEZ-384", {48, AEZ384}},
      {"DEOXYS-II-256-128", {32, DeoxysII256128}},
      {"LEA-128-GCM", {16, LEAGCM}},
      {"LEA-192-GCM", {24, LEAGCM}},
      {"LEA-256-GCM", {32, LEAGCM}},
      {"ASCON128", {16, Ascon128}},
      {"ASCON128A", {16, Ascon128a}},
      {"RABBIT128-POLY1305", {16, Rabbit128Poly1305}},
  };
  return t;
}

const std::map<std::string, Entry<shadowstream::CipherPtr>, std::less<>>& StreamTable() {
  using namespace shadowstream;
  static const std::map<std::string, Entry<shadowstream::CipherPtr>, std::less<>> t{
      {"RC4-MD5", {16, RC4MD5}},
      {"AES-128-CTR", {16, AESCTR}},
      {"AES-192-CTR", {24, AESCTR}},
      {"AES-256-CTR", {32, AESCTR}},
      {"AES-128-CFB", {16, AESCFB}},
      {"AES-192-CFB", {24, AESCFB}},
      {"AES-256-CFB", {32, AESCFB}},
      {"CHACHA20", {32, ChaCha20}},
      {"CHACHA20-IETF", {32, Chacha20IETF}},
      {"XCHACHA20", {32, Xchacha20}},
  };
  return t;
}

// A name without an alias comes back unchanged, as "AEGIS-256" does. The view then still points
// into the caller's string, which has to outlive it.
std::string_view Alias(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> aliases{
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  auto it = aliases.find(name);
  return it == aliases.end() ? name : std::string_view(it->second);
}

// A given key is returned whatever its length, and the caller checks it. A derived key has the
// entry's length by construction.
template <class C>
std::vector<uint8_t> KeyFor(std::span<const uint8_t> key, std::string_view password,
                            const Entry<C>& e) {
  if (key.empty()) return Kdf(password, e.KeySize);
  return {key.begin(), key.end()};
}

}  // namespace

std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen) {
  const auto pw = std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  std::vector<uint8_t> out;
  std::vector<uint8_t> prev;
  // Each MD5 adds 16 bytes. For keyLen 24 two passes give 32 bytes, which resize cuts to 24; 48
  // takes three passes. prev starts empty, so the first hash covers the password alone.
  while (out.size() < keyLen) {
    prev = Md5(prev, pw);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(keyLen);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key,
                             std::string_view password) {
  std::string upper(name);
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // Answered before any key handling, so key and password are ignored here.
  if (upper == "DUMMY") return CipherPtr(std::make_shared<DummyCipher>());
  const std::string_view look = Alias(upper);

  if (auto it = AeadTable().find(look); it != AeadTable().end()) {
    auto k = KeyFor(key, password, it->second);
    // Only a key passed in by the caller can fail this, such as 16 bytes for AES-256-GCM, which
    // needs 32.
    if (k.size() != it->second.KeySize)
      return shadowaead::KeySizeError(static_cast<int>(it->second.KeySize));
    auto c = it->second.Make(k);
    if (!c.ok()) return c.error();
    auto out = std::make_shared<AeadCipher>();
    out->Aead = *c;
    // Moved only after Make has read it.
    out->Key = std::move(k);
    return CipherPtr(out);
  }
  if (auto it = StreamTable().find(look); it != StreamTable().end()) {
    auto k = KeyFor(key, password, it->second);
    if (k.size() != it->second.KeySize)
      return shadowstream::KeySizeError(static_cast<int>(it->second.KeySize));
    auto c = it->second.Make(k);
    if (!c.ok()) return c.error();
    auto out = std::make_shared<StreamCipher>();
    out->Stream = *c;
    out->Key = std::move(k);
    return CipherPtr(out);
  }
  return ErrUnsupportedCipher;
}

}  // namespace torvane::transport::shadowsocks::core
