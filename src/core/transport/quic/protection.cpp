#include "core/transport/quic/protection.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/component/tls/constants.h"

namespace torvane::transport::quic {

namespace {

constexpr uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr uint8_t kRetryKeyV1[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                     0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                       0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

const tls::CipherSuite& InitialSuite() {
  return *tls::TLS13Suite(tls::suite::kAES128GCMSHA256);
}

InitialSecrets DeriveInitialSecrets(uint32_t version, ByteView dcid) {
  const EVP_MD* md = EVP_sha256();
  const ByteView salt = version == kVersionDraft29 ? ByteView(kSaltDraft29) : ByteView(kSaltV1);
  const Bytes initial = tls::HkdfExtract(md, salt, dcid);
  return {tls::HkdfExpandLabel(md, initial, "client in", {}, 32),
          tls::HkdfExpandLabel(md, initial, "server in", {}, 32)};
}

std::unique_ptr<PacketKeys> PacketKeys::FromSecret(const tls::CipherSuite& suite,
                                                   ByteView secret) {
  std::unique_ptr<PacketKeys> k(new PacketKeys());
  k->suite_ = &suite;
  k->secret_.assign(secret.begin(), secret.end());
  k->key_ = tls::HkdfExpandLabel(suite.hash, secret, "quic key", {}, suite.key_len);
  k->iv_ = tls::HkdfExpandLabel(suite.hash, secret, "quic iv", {}, 12);
  k->hp_ = tls::HkdfExpandLabel(suite.hash, secret, "quic hp", {}, suite.key_len);
  k->aead_ = EVP_CIPHER_CTX_new();
  k->hp_ctx_ = EVP_CIPHER_CTX_new();
  if (!suite.chacha) {
    const EVP_CIPHER* ecb = suite.key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    EVP_EncryptInit_ex(k->hp_ctx_, ecb, nullptr, k->hp_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(k->hp_ctx_, 0);
  }
  return k;
}

PacketKeys::~PacketKeys() {
  EVP_CIPHER_CTX_free(aead_);
  EVP_CIPHER_CTX_free(hp_ctx_);
}

std::unique_ptr<PacketKeys> PacketKeys::Next() const {
  const Bytes next = tls::HkdfExpandLabel(suite_->hash, secret_, "quic ku", {}, suite_->hash_len);
  std::unique_ptr<PacketKeys> k = FromSecret(*suite_, next);
  // The header protection key does not change with a key update.
  k->hp_ = hp_;
  if (!suite_->chacha) {
    EVP_EncryptInit_ex(k->hp_ctx_, nullptr, nullptr, k->hp_.data(), nullptr);
  }
  return k;
}

void PacketKeys::Nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

void PacketKeys::Begin(int enc) {
  if (keyed_for_ == enc) return;
  EVP_CipherInit_ex(aead_, suite_->aead, nullptr, nullptr, nullptr, enc);
  EVP_CIPHER_CTX_ctrl(aead_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_CipherInit_ex(aead_, nullptr, nullptr, key_.data(), nullptr, enc);
  keyed_for_ = enc;
}

void PacketKeys::Seal(uint64_t pn, ByteView header, uint8_t* data, size_t len) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  Begin(1);
  int n = 0;
  EVP_CipherInit_ex(aead_, nullptr, nullptr, nullptr, nonce, 1);
  EVP_EncryptUpdate(aead_, nullptr, &n, header.data(), static_cast<int>(header.size()));
  if (len > 0) EVP_EncryptUpdate(aead_, data, &n, data, static_cast<int>(len));
  EVP_EncryptFinal_ex(aead_, data + len, &n);
  EVP_CIPHER_CTX_ctrl(aead_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, data + len);
}

bool PacketKeys::Open(uint64_t pn, ByteView header, uint8_t* data, size_t len) {
  if (len < kAeadTagLen) return false;
  uint8_t nonce[12];
  Nonce(pn, nonce);
  Begin(0);
  int n = 0;
  const size_t plain = len - kAeadTagLen;
  EVP_CipherInit_ex(aead_, nullptr, nullptr, nullptr, nonce, 0);
  if (EVP_DecryptUpdate(aead_, nullptr, &n, header.data(), static_cast<int>(header.size())) != 1)
    return false;
  if (plain > 0 && EVP_DecryptUpdate(aead_, data, &n, data, static_cast<int>(plain)) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(aead_, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, data + plain) != 1)
    return false;
  return EVP_DecryptFinal_ex(aead_, data + plain, &n) == 1;
}

void PacketKeys::HeaderMask(const uint8_t* sample, uint8_t mask[5]) {
  uint8_t out[16];
  int n = 0;
  if (suite_->chacha) {
    // ChaCha20 with the sample as counter (little-endian) and nonce: five bytes of keystream.
    static constexpr uint8_t kZeros[5] = {0};
    EVP_EncryptInit_ex(hp_ctx_, EVP_chacha20(), nullptr, hp_.data(), sample);
    EVP_EncryptUpdate(hp_ctx_, out, &n, kZeros, 5);
  } else {
    EVP_EncryptUpdate(hp_ctx_, out, &n, sample, 16);
  }
  std::memcpy(mask, out, 5);
}

uint64_t PacketKeys::ConfidentialityLimit() const {
  return suite_->chacha ? (uint64_t{1} << 62) : (uint64_t{1} << 23);
}

uint64_t PacketKeys::IntegrityLimit() const {
  return suite_->chacha ? (uint64_t{1} << 36) : (uint64_t{1} << 52);
}

std::array<uint8_t, 16> RetryIntegrityTag(ByteView original_dcid, ByteView retry_without_tag) {
  Bytes pseudo;
  pseudo.reserve(1 + original_dcid.size() + retry_without_tag.size());
  pseudo.push_back(static_cast<uint8_t>(original_dcid.size()));
  pseudo.insert(pseudo.end(), original_dcid.begin(), original_dcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());
  std::array<uint8_t, 16> tag{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kRetryKeyV1, kRetryNonceV1);
  EVP_EncryptUpdate(ctx, nullptr, &n, pseudo.data(), static_cast<int>(pseudo.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return tag;
}

std::array<uint8_t, 16> StatelessResetToken(ByteView key, ByteView cid) {
  const Bytes mac = tls::Hmac(EVP_sha256(), key, cid);
  std::array<uint8_t, 16> token{};
  std::memcpy(token.data(), mac.data(), 16);
  return token;
}

}  // namespace torvane::transport::quic
