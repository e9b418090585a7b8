#include "core/component/tls/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

#include "core/common/crypto/aes_gcm.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/mlkem.h"

namespace torvane::tls {

const CipherSuite* TLS13Suite(uint16_t id) {
  static const CipherSuite kSuites[] = {
      {suite::kAES128GCMSHA256, EVP_sha256(), EVP_aes_128_gcm(), 16, 32, false,
       "TLS_AES_128_GCM_SHA256"},
      {suite::kAES256GCMSHA384, EVP_sha384(), EVP_aes_256_gcm(), 32, 48, false,
       "TLS_AES_256_GCM_SHA384"},
      {suite::kChaCha20Poly1305SHA256, EVP_sha256(), EVP_chacha20_poly1305(), 32, 32, true,
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

const CipherSuite* TLS12Suite(uint16_t id) {
  static const CipherSuite kSuites[] = {
      {suite::kECDHEECDSAAES128GCMSHA256, EVP_sha256(), EVP_aes_128_gcm(), 16, 32, false,
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {suite::kECDHERSAAES128GCMSHA256, EVP_sha256(), EVP_aes_128_gcm(), 16, 32, false,
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {suite::kECDHEECDSAAES256GCMSHA384, EVP_sha384(), EVP_aes_256_gcm(), 32, 48, false,
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {suite::kECDHERSAAES256GCMSHA384, EVP_sha384(), EVP_aes_256_gcm(), 32, 48, false,
       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {suite::kECDHEECDSAChaCha20, EVP_sha256(), EVP_chacha20_poly1305(), 32, 32, true,
       "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {suite::kECDHERSAChaCha20, EVP_sha256(), EVP_chacha20_poly1305(), 32, 32, true,
       "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Bytes PRF12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed,
            size_t length) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes out, a = Hmac(md, secret, ls);  // A(1)
  while (out.size() < length) {
    Bytes in = a;
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes block = Hmac(md, secret, in);
    out.insert(out.end(), block.begin(), block.end());
    a = Hmac(md, secret, a);
  }
  out.resize(length);
  return out;
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(static_cast<size_t>(EVP_MD_get_size(md)), 0);
    salt = zeros;
  }
  return Hmac(md, salt, ikm);
}

Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                      size_t length) {
  WireWriter info;
  info.U16(static_cast<uint16_t>(length));
  size_t m = info.Open(1);
  info.Append(std::string_view("tls13 "));
  info.Append(label);
  info.Close(m);
  info.Prefixed(1, context);
  const Bytes& in = info.Buffer();
  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) | info | i).
  Bytes out, t;
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes block = t;
    block.insert(block.end(), in.begin(), in.end());
    block.push_back(i);
    t = Hmac(md, secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Transcript::Transcript(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, md, nullptr);
}
Transcript::Transcript(Transcript&& o) noexcept : md_(o.md_), ctx_(o.ctx_) { o.ctx_ = nullptr; }
Transcript& Transcript::operator=(Transcript&& o) noexcept {
  std::swap(md_, o.md_);
  std::swap(ctx_, o.ctx_);
  return *this;
}
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }
void Transcript::Add(ByteView message) { EVP_DigestUpdate(ctx_, message.data(), message.size()); }
Bytes Transcript::SumWith(ByteView extra) const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  EVP_DigestUpdate(copy, extra.data(), extra.size());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out.data(), &n);
  EVP_MD_CTX_free(copy);
  out.resize(n);
  return out;
}

Bytes Transcript::Sum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out.data(), &n);
  EVP_MD_CTX_free(copy);
  out.resize(n);
  return out;
}

std::unique_ptr<RecordCipher> RecordCipher::FromSecret(const CipherSuite& s, ByteView secret) {
  return FromKey(s, HkdfExpandLabel(s.hash, secret, "key", {}, s.key_len),
                 HkdfExpandLabel(s.hash, secret, "iv", {}, 12), false);
}

std::unique_ptr<RecordCipher> RecordCipher::FromKey(const CipherSuite& s, ByteView key, ByteView iv,
                                                    bool tls12) {
  std::unique_ptr<RecordCipher> c(new RecordCipher());
  c->aead_ = s.aead;
  c->key_.assign(key.begin(), key.end());
  c->iv_.assign(iv.begin(), iv.end());
  c->tls12_ = tls12;
  c->chacha_ = s.chacha;
  c->ctx_ = EVP_CIPHER_CTX_new();
  if (!s.chacha && EVP_CIPHER_get_mode(s.aead) == EVP_CIPH_GCM_MODE)
    c->vec_ = crypto::AesGcmVec::New(key);
  EVP_CipherInit_ex(c->ctx_, c->aead_, nullptr, nullptr, nullptr, 1);
  EVP_CIPHER_CTX_ctrl(c->ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  return c;
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

void RecordCipher::Nonce(uint8_t out[12]) const {
  if (tls12_ && !chacha_) {
    // GCM in TLS 1.2: the 4-byte implicit salt, then the 8-byte explicit nonce.
    std::memcpy(out, iv_.data(), 4);
    std::memcpy(out + 4, explicit_.data(), 8);
    return;
  }
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

void RecordCipher::SetExplicitNonce(ByteView n) { explicit_.assign(n.begin(), n.end()); }

void RecordCipher::Begin(const uint8_t nonce[12], int enc) {
  if (keyed_for_ != enc) {
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce, enc);
    keyed_for_ = enc;
  } else {
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, enc);
  }
}

void RecordCipher::SealInPlace(ByteView aad, uint8_t* data, size_t len) {
  SealTo(aad, ByteView(data, len), {}, data);
}

void RecordCipher::SealTo(ByteView aad, ByteView head, ByteView tail, uint8_t* out) {
  if (tls12_ && !chacha_) {
    explicit_.resize(8);
    for (int i = 0; i < 8; ++i) explicit_[7 - i] = static_cast<uint8_t>(seq_ >> (8 * i));
  }
  uint8_t nonce[12];
  Nonce(nonce);
  if (vec_) {
    const size_t len = head.size() + tail.size();
    vec_->Seal(nonce, aad, head.data(), head.size(), out, out + len, tail);
    ++seq_;
    return;
  }
  int n = 0;
  Begin(nonce, 1);
  EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  size_t len = 0;
  // Sealing straight from the caller's bytes spares copying them into the record first.
  if (!head.empty()) {
    EVP_CipherUpdate(ctx_, out, &n, head.data(), static_cast<int>(head.size()));
    len += static_cast<size_t>(n);
  }
  if (!tail.empty()) {
    EVP_CipherUpdate(ctx_, out + len, &n, tail.data(), static_cast<int>(tail.size()));
    len += static_cast<size_t>(n);
  }
  int f = 0;
  EVP_CipherFinal_ex(ctx_, out + len, &f);
  len += static_cast<size_t>(f);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLength, out + len);
  ++seq_;
}

Bytes RecordCipher::Seal(ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kTagLength);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  SealInPlace(aad, out.data(), plaintext.size());
  return out;
}

bool RecordCipher::OpenInPlace(ByteView aad, uint8_t* data, size_t len) {
  return OpenTo(aad, data, len, data);
}

bool RecordCipher::OpenTo(ByteView aad, const uint8_t* in, size_t len, uint8_t* out) {
  if (len < kTagLength) return false;
  len -= kTagLength;
  uint8_t nonce[12];
  Nonce(nonce);
  if (vec_) {
    if (!vec_->Open(nonce, aad, in, len, out, in + len)) return false;
    ++seq_;
    return true;
  }
  int n = 0;
  Begin(nonce, 0);
  EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  // The tag is taken before the update: in place, the update overwrites nothing past len.
  uint8_t tag[kTagLength];
  std::memcpy(tag, in + len, kTagLength);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLength, tag);
  EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(len));
  int f = 0;
  if (EVP_CipherFinal_ex(ctx_, out + n, &f) != 1) {
    ERR_clear_error();
    return false;
  }
  ++seq_;
  return true;
}

bool RecordCipher::Open(ByteView aad, ByteView ciphertext, Bytes& out) {
  if (ciphertext.size() < kTagLength) return false;
  out.assign(ciphertext.begin(), ciphertext.end());
  if (!OpenInPlace(aad, out.data(), out.size())) return false;
  out.resize(ciphertext.size() - kTagLength);
  return true;
}

namespace {
const char* CurveName(uint16_t g) {
  switch (g) {
    case group::kP256: return "P-256";
    case group::kP384: return "P-384";
    case group::kP521: return "P-521";
    default: return nullptr;
  }
}
const char* FFDHEName(uint16_t g) {
  switch (g) {
    case group::kFFDHE2048: return "ffdhe2048";
    case group::kFFDHE3072: return "ffdhe3072";
    default: return nullptr;
  }
}
// A finite-field public value, left-padded to the size of the prime as TLS 1.3 sends it.
Bytes DHPublic(EVP_PKEY* key) {
  BIGNUM* pub = nullptr;
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1 ||
      BN_bn2binpad(pub, out.data(), static_cast<int>(out.size())) < 0)
    out.clear();
  BN_free(pub);
  return out;
}
EVP_PKEY* DHPeer(const char* name, ByteView pub_bytes) {
  BIGNUM* pub = BN_bin2bn(pub_bytes.data(), static_cast<int>(pub_bytes.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, name, 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* peer = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(pub);
  return peer;
}
}  // namespace

bool KeyShare::Supported(uint16_t g) {
  return g == group::kX25519 || g == group::kX25519MLKEM768 || CurveName(g) != nullptr ||
         FFDHEName(g) != nullptr;
}

std::optional<KeyShare> KeyShare::Generate(uint16_t g) {
  KeyShare k;
  k.group_ = g;
  if (g == group::kX25519 || g == group::kX25519MLKEM768) {
    k.key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!k.key_) return std::nullopt;
    uint8_t x[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k.key_, x, &n);
    if (g == group::kX25519MLKEM768) {
      uint8_t seed[64];
      RAND_bytes(seed, sizeof(seed));
      mlkem::KeyPair kp = mlkem::KeyGen(seed);
      OPENSSL_cleanse(seed, sizeof(seed));
      k.public_ = std::move(kp.public_key);
      k.mlkem_secret_ = std::move(kp.secret_key);
    }
    k.public_.insert(k.public_.end(), x, x + 32);
    return k;
  }
  if (const char* dh = FFDHEName(g)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_group_name(ctx, dh) == 1)
      EVP_PKEY_keygen(ctx, &k.key_);
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    if (!k.key_) return std::nullopt;
    k.public_ = DHPublic(k.key_);
    if (k.public_.empty()) return std::nullopt;
    return k;
  }
  const char* curve = CurveName(g);
  if (!curve) return std::nullopt;
  k.key_ = EVP_EC_gen(curve);
  if (!k.key_) return std::nullopt;
  unsigned char* pub = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(k.key_, &pub);
  k.public_.assign(pub, pub + n);
  OPENSSL_free(pub);
  return k;
}

KeyShare::KeyShare(KeyShare&& o) noexcept
    : group_(o.group_),
      key_(o.key_),
      public_(std::move(o.public_)),
      mlkem_secret_(std::move(o.mlkem_secret_)) {
  o.key_ = nullptr;
}
KeyShare& KeyShare::operator=(KeyShare&& o) noexcept {
  std::swap(group_, o.group_);
  std::swap(key_, o.key_);
  std::swap(public_, o.public_);
  std::swap(mlkem_secret_, o.mlkem_secret_);
  return *this;
}
KeyShare::~KeyShare() {
  EVP_PKEY_free(key_);
  OPENSSL_cleanse(mlkem_secret_.data(), mlkem_secret_.size());
}

Bytes KeyShare::PrivateBytes() const {
  size_t n = 0;
  if ((group_ != group::kX25519 && group_ != group::kX25519MLKEM768) ||
      EVP_PKEY_get_raw_private_key(key_, nullptr, &n) != 1)
    return {};
  Bytes out(n);
  EVP_PKEY_get_raw_private_key(key_, out.data(), &n);
  return out;
}

Result<Bytes> KeyShare::Agree(ByteView peer_bytes) const {
  static const Error kBad = Error::Sentinel("tls: invalid server key share");
  if (group_ == group::kX25519MLKEM768) {
    // The server's share: the ML-KEM ciphertext, then its X25519 key.
    if (peer_bytes.size() != mlkem::kCiphertextSize + 32) return kBad;
    Bytes secret = mlkem::Decapsulate(mlkem_secret_, peer_bytes.subspan(0, mlkem::kCiphertextSize));
    KeyShare x;
    x.group_ = group::kX25519;
    x.key_ = key_;
    auto classic = x.Agree(peer_bytes.subspan(mlkem::kCiphertextSize));
    x.key_ = nullptr;
    if (!classic.ok() || secret.empty()) return kBad;
    secret.insert(secret.end(), classic->begin(), classic->end());
    return secret;
  }
  EVP_PKEY* peer = nullptr;
  if (group_ == group::kX25519) {
    if (peer_bytes.size() != 32) return kBad;
    peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_bytes.data(), 32);
  } else if (const char* dh = FFDHEName(group_)) {
    if (peer_bytes.size() != public_.size()) return kBad;
    peer = DHPeer(dh, peer_bytes);
  } else {
    // TLS 1.3 carries only uncompressed points of the key's own size.
    if (peer_bytes.size() != public_.size() || peer_bytes.empty() || peer_bytes[0] != 4)
      return kBad;
    peer = EVP_PKEY_new();
    if (EVP_PKEY_copy_parameters(peer, key_) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer, peer_bytes.data(), peer_bytes.size()) != 1) {
      EVP_PKEY_free(peer);
      peer = nullptr;
    }
  }
  Bytes secret;
  if (peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    size_t n = 0;
    // A finite-field secret keeps its leading zeros (the size of the prime), as TLS 1.3 asks.
    if (ctx && EVP_PKEY_derive_init(ctx) == 1 &&
        (!FFDHEName(group_) || EVP_PKEY_CTX_set_dh_pad(ctx, 1) == 1) &&
        EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, nullptr, &n) == 1) {
      secret.resize(n);
      if (EVP_PKEY_derive(ctx, secret.data(), &n) != 1)
        secret.clear();
      else
        secret.resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
  }
  ERR_clear_error();
  if (secret.empty()) return kBad;
  bool zero = true;
  for (uint8_t b : secret) zero &= b == 0;
  if (zero) return kBad;  // a small-order X25519 point
  return secret;
}

Result<KeyShare::Response> KeyShare::Respond(uint16_t group, ByteView client_share) {
  static const Error kBad = Error::Sentinel("tls: invalid client key share");
  if (group == group::kX25519MLKEM768) {
    if (client_share.size() != mlkem::kPublicKeySize + 32) return kBad;
    uint8_t m[32];
    RAND_bytes(m, sizeof(m));
    auto enc = mlkem::Encapsulate(client_share.subspan(0, mlkem::kPublicKeySize), m);
    OPENSSL_cleanse(m, sizeof(m));
    if (!enc) return kBad;
    auto x = Generate(group::kX25519);
    if (!x) return kBad;
    auto classic = x->Agree(client_share.subspan(mlkem::kPublicKeySize));
    if (!classic.ok()) return kBad;
    Response r{std::move(enc->first), std::move(enc->second)};
    r.share.insert(r.share.end(), x->Public().begin(), x->Public().end());
    r.secret.insert(r.secret.end(), classic->begin(), classic->end());
    return r;
  }
  auto k = Generate(group);
  if (!k) return kBad;
  auto secret = k->Agree(client_share);
  if (!secret.ok()) return kBad;
  return Response{k->Public(), std::move(*secret)};
}

bool TLS13SignatureScheme(uint16_t s) {
  switch (s) {
    case sig::kECDSAP256SHA256:
    case sig::kECDSAP384SHA384:
    case sig::kECDSAP521SHA512:
    case sig::kRSAPSSRSAESHA256:
    case sig::kRSAPSSRSAESHA384:
    case sig::kRSAPSSRSAESHA512:
    case sig::kEd25519: return true;
    default: return false;
  }
}

namespace {

// The digest and padding of a scheme for the key's type; false when they do not go together.
bool SchemeParams(EVP_PKEY* key, uint16_t scheme, const EVP_MD*& md, bool& pss) {
  md = nullptr;
  pss = false;
  const int type = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case sig::kEd25519: return type == EVP_PKEY_ED25519;
    case sig::kECDSAP256SHA256: md = EVP_sha256(); return type == EVP_PKEY_EC;
    case sig::kECDSAP384SHA384: md = EVP_sha384(); return type == EVP_PKEY_EC;
    case sig::kECDSAP521SHA512: md = EVP_sha512(); return type == EVP_PKEY_EC;
    case sig::kRSAPSSRSAESHA256:
      md = EVP_sha256();
      pss = true;
      return type == EVP_PKEY_RSA;
    case sig::kRSAPSSRSAESHA384:
      md = EVP_sha384();
      pss = true;
      return type == EVP_PKEY_RSA;
    case sig::kRSAPSSRSAESHA512:
      md = EVP_sha512();
      pss = true;
      return type == EVP_PKEY_RSA;
    case sig::kRSAPKCS1SHA256: md = EVP_sha256(); return type == EVP_PKEY_RSA;
    case sig::kRSAPKCS1SHA384: md = EVP_sha384(); return type == EVP_PKEY_RSA;
    case sig::kRSAPKCS1SHA512: md = EVP_sha512(); return type == EVP_PKEY_RSA;
    default: return false;
  }
}

}  // namespace

Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, ByteView message) {
  const EVP_MD* md;
  bool pss;
  if (!SchemeParams(key, scheme, md, pss))
    return Error::New("tls: the key cannot sign with the chosen scheme");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes out;
  size_t n = 0;
  bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  if (ok) ok = EVP_DigestSign(ctx, nullptr, &n, message.data(), message.size()) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_DigestSign(ctx, out.data(), &n, message.data(), message.size()) == 1;
    out.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return Error::New("tls: signing failed");
  return out;
}

std::optional<uint16_t> PickScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered,
                                   bool tls12) {
  for (uint16_t s : offered) {
    const EVP_MD* md;
    bool pss;
    if ((!tls12 && !TLS13SignatureScheme(s)) || !SchemeParams(key, s, md, pss)) continue;
    if (!tls12 && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
      // TLS 1.3 binds the curve to the scheme.
      const int bits = EVP_PKEY_get_bits(key);
      if ((s == sig::kECDSAP256SHA256 && bits != 256) ||
          (s == sig::kECDSAP384SHA384 && bits != 384) ||
          (s == sig::kECDSAP521SHA512 && bits != 521))
        continue;
    }
    return s;
  }
  return std::nullopt;
}

bool VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView message, ByteView signature) {
  const EVP_MD* md;
  bool pss;
  if (!SchemeParams(key, scheme, md, pss)) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  if (ok)
    ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

void RandomBytes(std::span<uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }

bool Equal(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace torvane::tls
