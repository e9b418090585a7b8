/*
 * Derives QUIC packet protection keys from a secret and uses them to seal and open payloads in
 * place and to compute header masks. Payload and header ciphers each run in one of two ways,
 * chosen when the keys are built: through functions taken straight from the OpenSSL provider, or
 * through an EVP context where those cannot be had. Either way a loaded key is reused and only the
 * nonce or sample changes per packet. These operations alter the contexts, so two threads must not
 * use one PacketKeys at once.
 */
#include "core/transport/quic/protection.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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

// Read only when a context is created, so a change affects keys made afterwards and leaves
// existing ones on their path.
std::atomic<bool> use_provider_calls{true};

}  // namespace

namespace detail {

// The functions of one cipher as its provider hands them out, called in place of the EVP layer,
// which on each call looks up the IV length and turns tag requests into parameter lists.
struct CipherCalls {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_cipher_fn* cipher = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set = nullptr;
};

}  // namespace detail

namespace {

using detail::CipherCalls;
using detail::DirectCipher;

bool NameListHas(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const size_t end = names.find(':');
    // For the last name end is npos and substr takes the rest. Comparing sizes first stops prefix
    // matches: AES-128 does not match AES-128-GCM, while aes-128-gcm does.
    const std::string_view one = names.substr(0, end);
    if (one.size() == name.size() && strncasecmp(one.data(), name.data(), one.size()) == 0)
      return true;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return false;
}

// The functions of the implementation that fetching this cipher gives, or nullptr where the
// provider does not hand them all out.
std::unique_ptr<CipherCalls> FindCalls(const EVP_CIPHER* cipher) {
  // Fetched once and kept: the fetched cipher holds its provider loaded.
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(cipher), nullptr);
  if (fetched == nullptr) return nullptr;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(fetched);
  const char* name = EVP_CIPHER_get0_name(fetched);
  int no_cache = 0;
  const OSSL_ALGORITHM* algs =
      prov != nullptr ? OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache) : nullptr;
  if (algs == nullptr || name == nullptr) {
    EVP_CIPHER_free(fetched);
    return nullptr;
  }
  auto calls = std::make_unique<CipherCalls>();
  bool found = false;
  for (const OSSL_ALGORITHM* a = algs; a->algorithm_names != nullptr && !found; ++a) {
    if (!NameListHas(a->algorithm_names, name)) continue;
    found = true;
    for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
      switch (f->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: calls->newctx = OSSL_FUNC_cipher_newctx(f); break;
        case OSSL_FUNC_CIPHER_FREECTX: calls->freectx = OSSL_FUNC_cipher_freectx(f); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: calls->einit = OSSL_FUNC_cipher_encrypt_init(f); break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT: calls->dinit = OSSL_FUNC_cipher_decrypt_init(f); break;
        case OSSL_FUNC_CIPHER_UPDATE: calls->update = OSSL_FUNC_cipher_update(f); break;
        case OSSL_FUNC_CIPHER_FINAL: calls->final = OSSL_FUNC_cipher_final(f); break;
        case OSSL_FUNC_CIPHER_CIPHER: calls->cipher = OSSL_FUNC_cipher_cipher(f); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          calls->get = OSSL_FUNC_cipher_get_ctx_params(f);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          calls->set = OSSL_FUNC_cipher_set_ctx_params(f);
          break;
        default: break;
      }
    }
  }
  // Pairs with the query above. The copied function pointers stay usable because the fetched
  // cipher is not freed on success.
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  calls->provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  if (!found || calls->newctx == nullptr || calls->freectx == nullptr || calls->einit == nullptr) {
    EVP_CIPHER_free(fetched);
    return nullptr;
  }
  return calls;
}

// The calls of a cipher, looked up once per process (a new key only finds them here). Never
// destroyed: keys still freed by other threads while the process exits use them.
const CipherCalls* Calls(const EVP_CIPHER* cipher) {
  static auto* mu = new std::mutex;
  static auto* known = new std::vector<std::pair<const EVP_CIPHER*, const CipherCalls*>>;
  std::lock_guard lock(*mu);
  for (const auto& [c, calls] : *known) {
    if (c == cipher) return calls;
  }
  // A null result is stored too, so an unsupported cipher is not looked up again. The lock is held
  // throughout, which keeps two threads from adding the same cipher twice.
  known->emplace_back(cipher, FindCalls(cipher).release());
  return known->back().second;
}

// A context for the cipher when its calls are all there (AEAD: both inits, update, final and the
// parameters; header protection: encryption init and the one-shot cipher).
DirectCipher NewDirect(const EVP_CIPHER* cipher, bool aead) {
  // An empty result has a null ctx, which tells FromSecret to set up an EVP context instead.
  if (!use_provider_calls.load(std::memory_order_relaxed)) return {};
  const CipherCalls* c = Calls(cipher);
  if (c == nullptr) return {};
  const bool complete = aead ? c->dinit != nullptr && c->update != nullptr && c->final != nullptr &&
                                   c->get != nullptr && c->set != nullptr
                             : c->cipher != nullptr;
  if (!complete) return {};
  void* ctx = c->newctx(c->provctx);
  if (ctx == nullptr) return {};
  // -1 matches neither direction, so the first DirectInit loads the key.
  return DirectCipher{c, ctx, -1};
}

void FreeDirect(DirectCipher& d) {
  if (d.ctx != nullptr) d.calls->freectx(d.ctx);
  d = {};
}

// Keys the context for this direction when it is not yet, then sets the IV alone.
bool DirectInit(DirectCipher& d, int enc, const Bytes& key, const uint8_t* iv, size_t iv_len) {
  // enc is 1 to encrypt and 0 to decrypt. A null iv loads the key alone, as KeyHeader does.
  OSSL_FUNC_cipher_encrypt_init_fn* init = enc ? d.calls->einit : d.calls->dinit;
  if (d.keyed_for != enc) {
    if (init(d.ctx, key.data(), key.size(), nullptr, 0, nullptr) != 1) return false;
    d.keyed_for = enc;
  }
  return iv == nullptr || init(d.ctx, nullptr, 0, iv, iv_len, nullptr) == 1;
}

OSSL_PARAM TagParam(uint8_t* tag) {
  // The parameter points at the caller's bytes: get writes the tag there and set reads it from
  // there.
  return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagLen);
}

}  // namespace

// Initial packets are protected before TLS has agreed on a suite, so QUIC fixes this one for them.
const tls::CipherSuite& InitialSuite() { return *tls::TLS13Suite(tls::suite::kAES128GCMSHA256); }

InitialSecrets DeriveInitialSecrets(uint32_t version, ByteView dcid) {
  const EVP_MD* md = EVP_sha256();
  // Any version other than draft 29 takes the version 1 salt. Both ends reach the same secrets,
  // because the connection ID they start from travels unencrypted in the header.
  const ByteView salt = version == kVersionDraft29 ? ByteView(kSaltDraft29) : ByteView(kSaltV1);
  const Bytes initial = tls::HkdfExtract(md, salt, dcid);
  return {tls::HkdfExpandLabel(md, initial, "client in", {}, 32),
          tls::HkdfExpandLabel(md, initial, "server in", {}, 32)};
}

std::unique_ptr<PacketKeys> PacketKeys::FromSecret(const tls::CipherSuite& suite, ByteView secret) {
  std::unique_ptr<PacketKeys> k(new PacketKeys());
  // Only the address is kept, so the suite must outlive these keys. It is set first because
  // HeaderCipher and KeyHeader read it.
  k->suite_ = &suite;
  k->secret_.assign(secret.begin(), secret.end());
  k->key_ = tls::HkdfExpandLabel(suite.hash, secret, "quic key", {}, suite.key_len);
  k->iv_ = tls::HkdfExpandLabel(suite.hash, secret, "quic iv", {}, 12);
  k->hp_ = tls::HkdfExpandLabel(suite.hash, secret, "quic hp", {}, suite.key_len);
  // GCM and ChaCha20-Poly1305 are driven directly; any other AEAD through the EVP layer.
  if (suite.chacha || EVP_CIPHER_get_mode(suite.aead) == EVP_CIPH_GCM_MODE) {
    k->aead_direct_ = NewDirect(suite.aead, true);
  }
  // The EVP context is made only when there is no direct one; Seal and Open test aead_direct_.ctx
  // to pick the path.
  if (k->aead_direct_.ctx == nullptr) k->aead_ = EVP_CIPHER_CTX_new();
  k->hp_direct_ = NewDirect(k->HeaderCipher(), false);
  if (k->hp_direct_.ctx == nullptr) k->hp_ctx_ = EVP_CIPHER_CTX_new();
  k->KeyHeader();
  return k;
}

void PacketKeys::UseProviderCalls(bool on) { use_provider_calls.store(on); }

PacketKeys::~PacketKeys() {
  FreeDirect(aead_direct_);
  FreeDirect(hp_direct_);
  EVP_CIPHER_CTX_free(aead_);
  EVP_CIPHER_CTX_free(hp_ctx_);
}

const EVP_CIPHER* PacketKeys::HeaderCipher() const {
  if (suite_->chacha) return EVP_chacha20();
  // One ECB block is plain AES on the 16-byte sample, which is what the header mask calls for.
  return suite_->key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
}

void PacketKeys::KeyHeader() {
  if (hp_direct_.ctx != nullptr) {
    // Forces DirectInit to load hp_ again. Without it, Next would put back the old header key
    // while the context kept the one derived from the new secret.
    hp_direct_.keyed_for = -1;
    DirectInit(hp_direct_, 1, hp_, nullptr, 0);
    return;
  }
  // ChaCha20 takes its counter and nonce from each sample later.
  EVP_EncryptInit_ex(hp_ctx_, HeaderCipher(), nullptr, hp_.data(), nullptr);
  if (!suite_->chacha) EVP_CIPHER_CTX_set_padding(hp_ctx_, 0);
}

std::unique_ptr<PacketKeys> PacketKeys::Next() const {
  const Bytes next = tls::HkdfExpandLabel(suite_->hash, secret_, "quic ku", {}, suite_->hash_len);
  // FromSecret also derives a header key from the new secret; it is replaced below, so the context
  // has to be keyed a second time. This object is unchanged and can still open packets from before
  // the update.
  std::unique_ptr<PacketKeys> k = FromSecret(*suite_, next);
  // The header protection key does not change with a key update.
  k->hp_ = hp_;
  k->KeyHeader();
  return k;
}

void PacketKeys::Nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // XORs the packet number big-endian into the last eight bytes: for 0x0102, out[11] takes 0x02
  // and out[10] takes 0x01. The first four bytes stay those of the IV.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

void PacketKeys::Begin(int enc) {
  if (keyed_for_ == enc) return;
  // The order matters: the IV length can be set only once the cipher is known, and the key
  // follows. The nonce is left to Seal and Open.
  EVP_CipherInit_ex(aead_, suite_->aead, nullptr, nullptr, nullptr, enc);
  EVP_CIPHER_CTX_ctrl(aead_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_CipherInit_ex(aead_, nullptr, nullptr, key_.data(), nullptr, enc);
  keyed_for_ = enc;
}

void PacketKeys::Seal(uint64_t pn, ByteView header, uint8_t* data, size_t len) {
  Seal(pn, header, data, len, {});
}

// data must have room for len bytes plus the tag. Pieces must be sorted by at, must not overlap
// and must end within len. With len 100 and one piece of 30 bytes at 20, bytes 0 to 19 are
// encrypted in place, 20 to 49 come from the piece's src, and 50 to 99 are in place again.
void PacketKeys::Seal(uint64_t pn, ByteView header, uint8_t* data, size_t len,
                      std::span<const PayloadPiece> pieces) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  // The payload in order: in place up to each piece, the piece from its source.
  auto payload = [&](auto&& update) {
    size_t pos = 0;
    for (const PayloadPiece& p : pieces) {
      if (p.at > pos) update(data + pos, data + pos, p.at - pos);
      if (p.len > 0) update(data + p.at, p.src, p.len);
      pos = p.at + p.len;
    }
    if (len > pos) update(data + pos, data + pos, len - pos);
  };
  if (aead_direct_.ctx != nullptr) {
    const CipherCalls& c = *aead_direct_.calls;
    void* ctx = aead_direct_.ctx;
    size_t n = 0;
    DirectInit(aead_direct_, 1, key_, nonce, sizeof nonce);
    // A null output makes update take the header as associated data: authenticated, not encrypted.
    c.update(ctx, nullptr, &n, header.size(), header.data(), header.size());
    payload([&](uint8_t* out, const uint8_t* in, size_t k) { c.update(ctx, out, &n, k, in, k); });
    // These ciphers produce no more bytes here, but the tag exists only after final, so get must
    // follow it.
    c.final(ctx, data + len, &n, 0);
    OSSL_PARAM params[2] = {TagParam(data + len), OSSL_PARAM_construct_end()};
    c.get(ctx, params);
    return;
  }
  Begin(1);
  int n = 0;
  EVP_CipherInit_ex(aead_, nullptr, nullptr, nullptr, nonce, 1);
  EVP_EncryptUpdate(aead_, nullptr, &n, header.data(), static_cast<int>(header.size()));
  payload([&](uint8_t* out, const uint8_t* in, size_t k) {
    EVP_EncryptUpdate(aead_, out, &n, in, static_cast<int>(k));
  });
  EVP_EncryptFinal_ex(aead_, data + len, &n);
  EVP_CIPHER_CTX_ctrl(aead_, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, data + len);
}

// len counts the tag, and header must be the bytes as sealed, with header protection already
// removed. Plaintext overwrites data before the tag is checked, so after a false return the
// contents must not be used.
bool PacketKeys::Open(uint64_t pn, ByteView header, uint8_t* data, size_t len) {
  if (len < kAeadTagLen) return false;
  uint8_t nonce[12];
  Nonce(pn, nonce);
  const size_t plain = len - kAeadTagLen;
  if (aead_direct_.ctx != nullptr) {
    const CipherCalls& c = *aead_direct_.calls;
    void* ctx = aead_direct_.ctx;
    size_t n = 0;
    if (!DirectInit(aead_direct_, 0, key_, nonce, sizeof nonce)) return false;
    if (c.update(ctx, nullptr, &n, header.size(), header.data(), header.size()) != 1) return false;
    if (plain > 0 && c.update(ctx, data, &n, plain, data, plain) != 1) return false;
    // final compares the tag, so the expected one must be set before it. An empty payload skips
    // the update above, yet its header and tag are still checked.
    const OSSL_PARAM params[2] = {TagParam(data + plain), OSSL_PARAM_construct_end()};
    if (c.set(ctx, params) != 1) return false;
    return c.final(ctx, data + plain, &n, 0) == 1;
  }
  Begin(0);
  int n = 0;
  EVP_CipherInit_ex(aead_, nullptr, nullptr, nullptr, nonce, 0);
  if (EVP_DecryptUpdate(aead_, nullptr, &n, header.data(), static_cast<int>(header.size())) != 1)
    return false;
  if (plain > 0 && EVP_DecryptUpdate(aead_, data, &n, data, static_cast<int>(plain)) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(aead_, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, data + plain) != 1)
    return false;
  return EVP_DecryptFinal_ex(aead_, data + plain, &n) == 1;
}

// Header protection encrypts the sample on receipt as well as on sending, so this context is keyed
// only for encryption. With AES the mask is the first five bytes of the encrypted block.
void PacketKeys::HeaderMask(const uint8_t* sample, uint8_t mask[5]) {
  uint8_t out[16];
  // ChaCha20 with the sample as counter (little-endian) and nonce: five bytes of keystream.
  static constexpr uint8_t kZeros[5] = {0};
  if (hp_direct_.ctx != nullptr) {
    size_t n = 0;
    if (suite_->chacha) {
      // The context is already keyed, so this sets only the 16-byte sample as IV. Encrypting zeros
      // then yields the bare keystream.
      DirectInit(hp_direct_, 1, hp_, sample, kHeaderSampleLen);
      hp_direct_.calls->cipher(hp_direct_.ctx, out, &n, sizeof out, kZeros, sizeof kZeros);
    } else {
      hp_direct_.calls->cipher(hp_direct_.ctx, out, &n, sizeof out, sample, kHeaderSampleLen);
    }
    std::memcpy(mask, out, 5);
    return;
  }
  int n = 0;
  if (suite_->chacha) {
    EVP_EncryptInit_ex(hp_ctx_, nullptr, nullptr, nullptr, sample);
    EVP_EncryptUpdate(hp_ctx_, out, &n, kZeros, 5);
  } else {
    EVP_EncryptUpdate(hp_ctx_, out, &n, sample, 16);
  }
  std::memcpy(mask, out, 5);
}

uint64_t PacketKeys::ConfidentialityLimit() const {
  // Counts packets sealed with one key. 2^62 is the size of the whole packet number space, so in
  // practice only the other suites, at 2^23 = 8388608, run into this limit.
  return suite_->chacha ? (uint64_t{1} << 62) : (uint64_t{1} << 23);
}

uint64_t PacketKeys::IntegrityLimit() const {
  // Counts packets that fail to open; here ChaCha20 has the lower limit.
  return suite_->chacha ? (uint64_t{1} << 36) : (uint64_t{1} << 52);
}

std::array<uint8_t, 16> RetryIntegrityTag(ByteView original_dcid, ByteView retry_without_tag) {
  Bytes pseudo;
  pseudo.reserve(1 + original_dcid.size() + retry_without_tag.size());
  // The original ID and its length byte go ahead of the Retry, so an 8-byte ID adds 9 bytes. The
  // ID must be short enough for one length byte.
  pseudo.push_back(static_cast<uint8_t>(original_dcid.size()));
  pseudo.insert(pseudo.end(), original_dcid.begin(), original_dcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());
  std::array<uint8_t, 16> tag{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // Key and nonce are fixed, so either end can compute the tag without a handshake secret. The
  // 12-byte nonce matches GCM's default IV length, so none is set.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kRetryKeyV1, kRetryNonceV1);
  // Everything is associated data and nothing is encrypted, so final gets no output buffer and
  // only the tag comes out.
  EVP_EncryptUpdate(ctx, nullptr, &n, pseudo.data(), static_cast<int>(pseudo.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return tag;
}

std::array<uint8_t, 16> StatelessResetToken(ByteView key, ByteView cid) {
  // The same key and ID give the same token, so it can be recomputed without stored connection
  // state. The first 16 of the 32 MAC bytes are used.
  const Bytes mac = tls::Hmac(EVP_sha256(), key, cid);
  std::array<uint8_t, 16> token{};
  std::memcpy(token.data(), mac.data(), 16);
  return token;
}

}  // namespace torvane::transport::quic
