/*
 * Derives matching encryption contexts for a sender and a receiver from an X25519 exchange, using
 * OpenSSL for the primitives. SetupBaseS and SetupBaseR each compute the same DH value from
 * opposite key halves, pass it through SharedSecret, and let Setup::Schedule expand it into a key,
 * a base nonce and an exporter secret. A Context is usable for Seal and Open only after one of
 * these setups, because a default one has no cipher. Copies of a Context share the cipher object
 * and with it the message sequence, so messages must be opened in the order they were sealed.
 */
#include "core/component/ech/hpke.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace torvane::hpke {

namespace {

const EVP_MD* Sha256() { return EVP_sha256(); }

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteView Str(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Big-endian, keeping the low n bytes: I2OSP(32, 2) gives 00 20. n must not exceed 8, the width of
// v.
Bytes I2OSP(uint64_t v, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// HKDF-Expand: each 32-byte block is an HMAC over the previous block, info and a counter that
// starts at 1. A 12-byte nonce is thus one block cut short. The counter is a single byte, so
// length must stay within 255 blocks, 8160 bytes.
Bytes Expand(ByteView prk, ByteView info, size_t length) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes block = Concat({t, info, ByteView(&i, 1)});
    t = tls::Hmac(Sha256(), prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes LabeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  return tls::HkdfExtract(Sha256(), salt, Concat({Str("HPKE-v1"), suite_id, Str(label), ikm}));
}

Bytes LabeledExpand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                    size_t length) {
  // The output length is part of the hashed input, so asking for 16 bytes does not give the first
  // 16 of a 32-byte result.
  return Expand(prk, Concat({I2OSP(length, 2), Str("HPKE-v1"), suite_id, Str(label), info}),
                length);
}

Bytes KemSuite() { return Concat({Str("KEM"), I2OSP(kKemX25519, 2)}); }

// Returns an empty result for every failure, which callers test as their only error signal. A key
// that is not 32 bytes long fails to load and leaves its pointer null; the free calls accept null.
Bytes DH(ByteView priv, ByteView pub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  Bytes out(32);
  size_t n = 32;
  EVP_PKEY_CTX* ctx = k && p ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  if (!ctx || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, p) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &n) != 1)
    out.clear();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
  EVP_PKEY_free(p);
  ERR_clear_error();
  return out;
}

// enc and pk_r are mixed in, so both sides must pass the same bytes in the same order or their
// secrets differ.
Bytes SharedSecret(ByteView dh, ByteView enc, ByteView pk_r) {
  const Bytes suite = KemSuite();
  Bytes prk = LabeledExtract(suite, {}, "eae_prk", dh);
  return LabeledExpand(suite, prk, "shared_secret", Concat({enc, pk_r}), 32);
}

const EVP_CIPHER* Cipher(uint16_t aead) {
  switch (aead) {
    case kAeadAES128GCM: return EVP_aes_128_gcm();
    case kAeadAES256GCM: return EVP_aes_256_gcm();
    case kAeadChaCha20: return EVP_chacha20_poly1305();
    default: return nullptr;
  }
}

// Any id other than AES-128-GCM yields 32, even an unknown one, so the setup functions check
// Cipher first.
size_t KeyLength(uint16_t aead) { return aead == kAeadAES128GCM ? 16 : 32; }

}  // namespace

// Stands outside the unnamed namespace because Context names it as a friend, which lets it fill
// the private fields.
struct Setup {
  static Context Schedule(uint16_t aead, ByteView shared, ByteView info) {
    const Bytes suite =
        Concat({Str("HPKE"), I2OSP(kKemX25519, 2), I2OSP(kKdfSHA256, 2), I2OSP(aead, 2)});
    // Base mode has no PSK, yet the empty id is still hashed, since the schedule context has a
    // fixed shape: 1 mode byte and two 32-byte hashes, 65 bytes.
    Bytes psk_id_hash = LabeledExtract(suite, {}, "psk_id_hash", {});
    Bytes info_hash = LabeledExtract(suite, {}, "info_hash", info);
    const uint8_t mode = 0;
    Bytes ks_context = Concat({ByteView(&mode, 1), psk_id_hash, info_hash});
    // The shared secret enters as the salt, and the input keying material is the empty PSK.
    Bytes secret = LabeledExtract(suite, shared, "secret", {});
    Context c;
    c.aead_ = aead;
    Bytes key = LabeledExpand(suite, secret, "key", ks_context, KeyLength(aead));
    Bytes base_nonce = LabeledExpand(suite, secret, "base_nonce", ks_context, 12);
    // The nonce of message n is base_nonce xor n, as a TLS 1.3 record's nonce is formed.
    const tls::CipherSuite s{0, nullptr, Cipher(aead), key.size(), 0, aead == kAeadChaCha20, ""};
    c.cipher_ = tls::RecordCipher::FromKey(s, key, base_nonce, false);
    c.exporter_secret_ = LabeledExpand(suite, secret, "exp", ks_context, 32);
    return c;
  }
};

bool Supported(uint16_t kem, uint16_t kdf, uint16_t aead) {
  return kem == kKemX25519 && kdf == kKdfSHA256 && Cipher(aead) != nullptr;
}

KeyPair DeriveKeyPair(ByteView ikm) {
  const Bytes suite = KemSuite();
  Bytes prk = LabeledExtract(suite, {}, "dkp_prk", ikm);
  KeyPair kp;
  // The bytes are stored as derived; X25519 clamps the scalar itself when the key is used.
  kp.private_key = LabeledExpand(suite, prk, "sk", {}, 32);
  kp.public_key = PublicKeyOf(kp.private_key);
  return kp;
}

KeyPair GenerateKeyPair() {
  uint8_t ikm[32];
  RAND_bytes(ikm, sizeof(ikm));
  return DeriveKeyPair(ikm);
}

Bytes PublicKeyOf(ByteView private_key) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                             private_key.size());
  Bytes out(32);
  size_t n = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k, out.data(), &n) != 1) out.clear();
  EVP_PKEY_free(k);
  ERR_clear_error();
  return out;
}

Result<Sender> SetupBaseS(uint16_t aead, ByteView pk_r, ByteView info,
                          std::optional<ByteView> ephemeral_ikm) {
  if (!Cipher(aead)) return Error::New("hpke: unsupported AEAD");
  KeyPair e = ephemeral_ikm ? DeriveKeyPair(*ephemeral_ikm) : GenerateKeyPair();
  Bytes dh = DH(e.private_key, pk_r);
  // The ephemeral key was derived here, so an empty result points to the recipient's key.
  if (dh.empty()) return Error::New("hpke: invalid recipient public key");
  Sender s;
  s.enc = e.public_key;
  s.context = Setup::Schedule(aead, SharedSecret(dh, s.enc, pk_r), info);
  return s;
}

Result<Context> SetupBaseR(uint16_t aead, ByteView enc, ByteView sk_r, ByteView info) {
  if (!Cipher(aead)) return Error::New("hpke: unsupported AEAD");
  Bytes pk_r = PublicKeyOf(sk_r);
  // The receiver recomputes its public key because SharedSecret needs it. A malformed sk_r ends in
  // the same error as a bad enc.
  Bytes dh = enc.size() == 32 && !pk_r.empty() ? DH(sk_r, enc) : Bytes();
  if (dh.empty()) return Error::New("hpke: invalid encapsulated key");
  return Setup::Schedule(aead, SharedSecret(dh, enc, pk_r), info);
}

Bytes Context::Seal(ByteView aad, ByteView plaintext) { return cipher_->Seal(aad, plaintext); }

std::optional<Bytes> Context::Open(ByteView aad, ByteView ciphertext) {
  Bytes out;
  if (!cipher_->Open(aad, ciphertext, out))
    return std::nullopt;  // the sequence moves on success only
  return out;
}

Bytes Context::Export(ByteView exporter_context, size_t length) const {
  // Must be built exactly as in Schedule, which is why the context keeps the AEAD id. Exporting
  // leaves the message sequence untouched.
  const Bytes suite =
      Concat({Str("HPKE"), I2OSP(kKemX25519, 2), I2OSP(kKdfSHA256, 2), I2OSP(aead_, 2)});
  return LabeledExpand(suite, exporter_secret_, "sec", exporter_context, length);
}

}  // namespace torvane::hpke
