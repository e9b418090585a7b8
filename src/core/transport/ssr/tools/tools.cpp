/*
 * Wraps libcrypto and zlib in span-based calls and seeds the xorshift128+ state. The hash
 * functions pick a digest and hand it to the Hmac or Digest template, while both AES entry points
 * go through Block with opposite directions. Both seedings fill a 16-byte buffer that Seed loads
 * into the generator's two words.
 */
#include "core/transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include "core/common/encoding/format.h"

namespace torvane::transport::ssr::tools {

namespace {

// N has to equal the digest size of md, as libcrypto writes that many bytes into out.
template <size_t N>
std::array<uint8_t, N> Hmac(const EVP_MD* md, std::span<const uint8_t> key,
                            std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned len = 0;
  // An empty span may hold a null pointer, so this byte supplies a valid address, passed with
  // length 0.
  static const uint8_t empty = 0;
  ::HMAC(md, key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
         data.empty() ? &empty : data.data(), data.size(), out.data(), &len);
  return out;
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

Error Block(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16], bool encrypt) {
  if (key.size() != 16) return Errorf("crypto/aes: invalid key size %d", key.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  static const uint8_t zero_iv[16] = {};
  int len = 0;
  // With padding on, a decrypting update would hold the block back for a final call, which is not
  // made here, and len would be 0.
  const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), zero_iv,
                                           encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out, &len, in, 16) == 1 && len == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error::New("crypto/aes: cipher failed");
  return Error();
}

// Counting down puts the lowest index in the lowest byte: a seed of 0x34, 0x12 and then zeros
// gives s[0] = 0x1234.
void Seed(uint64_t s[2], const uint8_t seed[16]) {
  s[0] = s[1] = 0;
  for (int i = 7; i >= 0; --i) s[0] = s[0] << 8 | seed[i];
  for (int i = 15; i >= 8; --i) s[1] = s[1] << 8 | seed[i];
}

}  // namespace

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac<16>(EVP_md5(), key, data);
}
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return Hmac<20>(EVP_sha1(), key, data);
}
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) {
  return Digest<16>(EVP_md5(), data);
}
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) {
  return Digest<20>(EVP_sha1(), data);
}

uint32_t CRC32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}
uint32_t Adler32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(::adler32(1L, data.data(), static_cast<uInt>(data.size())));
}

std::string Base64(std::span<const uint8_t> data) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator and is not
  // counted in n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Error EncryptBlockAES128(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
  return Block(key, in, out, true);
}
Error DecryptBlockAES128(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
  return Block(key, in, out, false);
}

int64_t SystemUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  uint8_t seed[16] = {};
  std::memcpy(seed, bin.data(), std::min<size_t>(bin.size(), 16));
  Seed(s_, seed);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> bin, int length) {
  uint8_t seed[16] = {};
  std::memcpy(seed, bin.data(), std::min<size_t>(bin.size(), 16));
  // Has to follow the copy, since it overwrites bytes 0 and 1. Only the low 16 bits of length
  // count, so 65537 seeds like 1.
  PutLE16(seed, static_cast<uint16_t>(length));
  Seed(s_, seed);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace torvane::transport::ssr::tools
