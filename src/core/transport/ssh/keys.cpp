#include "core/transport/ssh/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/transport/ssh/bcrypt_pbkdf.h"

namespace torvane::transport::ssh {

namespace {

struct Curve {
  std::string_view type, name, group;
  const EVP_MD* (*md)();
};
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", EVP_sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", EVP_sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", EVP_sha512},
};

const Curve* CurveOfType(std::string_view type) {
  for (const auto& c : kCurves)
    if (c.type == type) return &c;
  return nullptr;
}

std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Strict standard Base64 with padding; nullopt for anything else.
std::optional<Bytes> DecodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  Bytes out(in.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A libcrypto key from a wire-form public key of a known type.
EVP_PKEY* KeyFromBlob(const PublicKey& key) {
  Reader r(key.blob);
  ByteView type;
  r.String(type);
  if (key.type == "ssh-ed25519") {
    ByteView pk;
    if (!r.String(pk) || pk.size() != 32) return nullptr;
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  const char* algorithm = nullptr;
  BIGNUM *n = nullptr, *e = nullptr;
  bool ok = false;
  if (key.type == "ssh-rsa") {
    ByteView ev, nv;
    if (r.String(ev) && r.String(nv)) {
      e = BN_bin2bn(ev.data(), static_cast<int>(ev.size()), nullptr);
      n = BN_bin2bn(nv.data(), static_cast<int>(nv.size()), nullptr);
      ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
           OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
      algorithm = "RSA";
    }
  } else if (const Curve* c = CurveOfType(key.type)) {
    ByteView name, q;
    if (r.String(name) && r.String(q) && AsText(name) == c->name) {
      ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c->group.data(), 0) &&
           OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size());
      algorithm = "EC";
    }
  }
  EVP_PKEY* pkey = nullptr;
  if (ok) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
  }
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  ERR_clear_error();
  return pkey;
}

// The digest of a signature algorithm over a key type; nullptr (and ok) for Ed25519.
bool AlgorithmDigest(std::string_view key_type, std::string_view algorithm, const EVP_MD*& md) {
  md = nullptr;
  if (key_type == "ssh-ed25519") return algorithm == "ssh-ed25519";
  if (key_type == "ssh-rsa") {
    if (algorithm == "rsa-sha2-512") md = EVP_sha512();
    if (algorithm == "rsa-sha2-256") md = EVP_sha256();
    if (algorithm == "ssh-rsa") md = EVP_sha1();
    return md != nullptr;
  }
  if (const Curve* c = CurveOfType(key_type)) {
    md = c->md();
    return algorithm == key_type;
  }
  return false;
}

// Appends an mpint holding the big-endian number b to w (from a DER ECDSA signature).
void MpintFromBN(Writer& w, const BIGNUM* b) {
  Bytes v(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  w.Mpint(v);
}

}  // namespace

std::string PublicKey::Base64() const {
  std::string out(4 * ((blob.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), blob.data(),
                                static_cast<int>(blob.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool KnownKeyType(std::string_view type) {
  return type == "ssh-ed25519" || type == "ssh-rsa" || CurveOfType(type) != nullptr;
}

Result<PublicKey> ParsePublicKeyBlob(ByteView blob) {
  static const Error bad = Error::Sentinel("ssh: malformed public key");
  Reader r(blob);
  std::string type;
  if (!r.Text(type) || !KnownKeyType(type)) return bad;
  PublicKey key{type, Bytes(blob.begin(), blob.end())};
  ByteView a, b;
  bool ok;
  if (type == "ssh-ed25519") {
    ok = r.String(a) && a.size() == 32;
  } else if (type == "ssh-rsa") {
    // e then n, both positive; a modulus below 1024 bits is refused.
    ok = r.String(a) && r.String(b) && !a.empty() && !b.empty() && !(a[0] & 0x80) &&
         !(b[0] & 0x80) && b.size() >= 128;
  } else {
    const Curve* c = CurveOfType(type);
    ok = r.String(a) && AsText(a) == c->name && r.String(b) && !b.empty() && b[0] == 4;
  }
  if (!ok || !r.Empty()) return bad;
  if (type != "ssh-ed25519") {
    // The numbers and points must make a key libcrypto accepts.
    EVP_PKEY* k = KeyFromBlob(key);
    if (!k) return bad;
    EVP_PKEY_free(k);
  }
  return key;
}

Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  static const Error none = Error::Sentinel("ssh: no public key found");
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
  };
  auto field = [&](std::string_view& s) {
    size_t end = 0;
    while (end < s.size() && !space(s[end])) ++end;
    std::string_view f = s.substr(0, end);
    s = trim(s.substr(end));
    return f;
  };
  // "type base64 [comment]" at the start of s.
  auto key_at = [&](std::string_view s) -> std::optional<PublicKey> {
    std::string_view type = field(s);
    if (!KnownKeyType(type)) return std::nullopt;
    auto blob = DecodeBase64(field(s));
    if (!blob) return std::nullopt;
    auto key = ParsePublicKeyBlob(*blob);
    if (!key.ok() || key->type != type) return std::nullopt;
    return *key;
  };
  std::string_view s = trim(line);
  if (s.empty() || s.front() == '#') return none;
  if (auto k = key_at(s)) return *k;
  // Options first: up to the first blank outside double quotes (a backslash escapes a quote).
  bool quoted = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\' && quoted && i + 1 < s.size()) {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && space(s[i])) {
      break;
    }
  }
  if (quoted || i == s.size()) return none;
  if (auto k = key_at(trim(s.substr(i)))) return *k;
  return none;
}

bool VerifySignature(const PublicKey& key, std::string_view algorithm, ByteView signature,
                     ByteView data) {
  const EVP_MD* md;
  if (!AlgorithmDigest(key.type, algorithm, md)) return false;
  Reader r(signature);
  std::string alg;
  ByteView sig;
  if (!r.Text(alg) || alg != algorithm || !r.String(sig) || !r.Empty()) return false;
  Bytes der;
  if (CurveOfType(key.type)) {
    // string (mpint r, mpint s) to DER.
    Reader rs(sig);
    ByteView rv, sv;
    if (!rs.String(rv) || !rs.String(sv) || !rs.Empty()) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(rv.data(), static_cast<int>(rv.size()), nullptr),
                   BN_bin2bn(sv.data(), static_cast<int>(sv.size()), nullptr));
    unsigned char* p = nullptr;
    const int n = i2d_ECDSA_SIG(es, &p);
    ECDSA_SIG_free(es);
    if (n <= 0) return false;
    der.assign(p, p + n);
    OPENSSL_free(p);
    sig = der;
  }
  EVP_PKEY* pkey = KeyFromBlob(key);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

std::vector<std::string> HostKeyAlgorithmsFor(std::string_view key_type) {
  if (key_type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256"};
  if (KnownKeyType(key_type)) return {std::string(key_type)};
  return {};
}

namespace {

const Error ErrNeedPassphrase = Error::Sentinel("ssh: the private key is protected by a passphrase");
const Error ErrWrongPassphrase =
    Error::Sentinel("ssh: cannot decrypt the private key: wrong passphrase");
const Error ErrBadKey =
    Error::Sentinel("ssh: cannot read the private key (not PEM, PKCS#8 or the OpenSSH form)");

// The wire-form public key of a libcrypto key pair of a type SSH knows.
std::optional<PublicKey> PublicOf(EVP_PKEY* pkey) {
  Writer w;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_ED25519: {
      uint8_t pk[32];
      size_t n = sizeof pk;
      if (EVP_PKEY_get_raw_public_key(pkey, pk, &n) != 1 || n != 32) return std::nullopt;
      w.String("ssh-ed25519");
      w.String(ByteView(pk));
      break;
    }
    case EVP_PKEY_RSA: {
      BIGNUM *n = nullptr, *e = nullptr;
      if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
          EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
        w.String("ssh-rsa");
        MpintFromBN(w, e);
        MpintFromBN(w, n);
      }
      BN_free(n);
      BN_free(e);
      break;
    }
    case EVP_PKEY_EC: {
      char group[32] = {0};
      uint8_t q[160];
      size_t glen = 0, qlen = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &glen) != 1 ||
          EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, q, sizeof q,
                                          &qlen) != 1)
        return std::nullopt;
      const Curve* curve = nullptr;
      for (const auto& c : kCurves)
        if (c.group == group || (c.group == "P-256" && std::string_view(group) == "prime256v1") ||
            (c.group == "P-384" && std::string_view(group) == "secp384r1") ||
            (c.group == "P-521" && std::string_view(group) == "secp521r1"))
          curve = &c;
      if (!curve) return std::nullopt;
      w.String(curve->type);
      w.String(curve->name);
      w.String(ByteView(q, qlen));
      break;
    }
    default: return std::nullopt;
  }
  if (w.Size() == 0) return std::nullopt;
  auto key = ParsePublicKeyBlob(w.Buffer());
  if (!key.ok()) return std::nullopt;
  return *key;
}

// A key pair from named parameters of libcrypto.
EVP_PKEY* FromParams(const char* algorithm, OSSL_PARAM_BLD* bld) {
  EVP_PKEY* pkey = nullptr;
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkey;
}

BIGNUM* Number(ByteView v) { return BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr); }

// One key of the decrypted private section of the OpenSSH form.
EVP_PKEY* OpenSshKeyPair(Reader& r) {
  std::string type;
  if (!r.Text(type)) return nullptr;
  if (type == "ssh-ed25519") {
    ByteView pk, sk;
    if (!r.String(pk) || !r.String(sk) || sk.size() != 64) return nullptr;
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk.data(), 32);
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY* pkey = nullptr;
  std::vector<BIGNUM*> numbers;
  auto push = [&](const char* name, BIGNUM* b) {
    numbers.push_back(b);
    return b && OSSL_PARAM_BLD_push_BN(bld, name, b) == 1;
  };
  if (type == "ssh-rsa") {
    ByteView n, e, d, iqmp, p, q;
    if (r.String(n) && r.String(e) && r.String(d) && r.String(iqmp) && r.String(p) &&
        r.String(q)) {
      // The CRT exponents are not stored: d mod (p-1) and d mod (q-1).
      BN_CTX* ctx = BN_CTX_new();
      BIGNUM *bd = Number(d), *bp = Number(p), *bq = Number(q);
      BIGNUM *dp = BN_new(), *dq = BN_new(), *t = BN_new();
      bool ok = BN_sub(t, bp, BN_value_one()) && BN_mod(dp, bd, t, ctx) &&
                BN_sub(t, bq, BN_value_one()) && BN_mod(dq, bd, t, ctx);
      BN_clear_free(t);
      BN_CTX_free(ctx);
      ok = ok && push(OSSL_PKEY_PARAM_RSA_N, Number(n)) && push(OSSL_PKEY_PARAM_RSA_E, Number(e)) &&
           push(OSSL_PKEY_PARAM_RSA_D, bd) && push(OSSL_PKEY_PARAM_RSA_FACTOR1, bp) &&
           push(OSSL_PKEY_PARAM_RSA_FACTOR2, bq) && push(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) &&
           push(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) &&
           push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, Number(iqmp));
      if (ok) pkey = FromParams("RSA", bld);
    }
  } else if (const Curve* c = CurveOfType(type)) {
    ByteView name, q, d;
    if (r.String(name) && AsText(name) == c->name && r.String(q) && r.String(d) &&
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c->group.data(), 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) &&
        push(OSSL_PKEY_PARAM_PRIV_KEY, Number(d)))
      pkey = FromParams("EC", bld);
  }
  for (BIGNUM* b : numbers) BN_clear_free(b);
  OSSL_PARAM_BLD_free(bld);
  return pkey;
}

// The "OPENSSH PRIVATE KEY" form: a container with the public key, then the private section,
// encrypted (bcrypt_pbkdf, then AES-CTR, AES-CBC or AES-GCM) or not.
Result<EVP_PKEY*> ReadOpenSsh(std::string_view text, std::string_view passphrase) {
  static constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  static constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const size_t b = text.find(kBegin), e = text.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return ErrBadKey;
  std::string body;
  for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  auto raw = DecodeBase64(body);
  if (!raw) return ErrBadKey;
  static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (raw->size() < kMagic.size() || AsText(ByteView(*raw).first(kMagic.size())) != kMagic)
    return ErrBadKey;
  Reader r(ByteView(*raw).subspan(kMagic.size()));
  std::string cipher, kdf;
  ByteView options, pub, priv;
  uint32_t n = 0;
  if (!r.Text(cipher) || !r.Text(kdf) || !r.String(options) || !r.U32(n) || n != 1 ||
      !r.String(pub) || !r.String(priv))
    return ErrBadKey;
  Bytes plain(priv.begin(), priv.end());
  if (cipher != "none") {
    if (passphrase.empty()) return ErrNeedPassphrase;
    Reader o(options);
    ByteView salt;
    uint32_t rounds = 0;
    if (kdf != "bcrypt" || !o.String(salt) || !o.U32(rounds) || rounds > 1 << 20)
      return Error::New("ssh: unsupported private key protection " + kdf);
    const EVP_CIPHER* c = nullptr;
    bool gcm = false;
    if (cipher == "aes256-ctr") c = EVP_aes_256_ctr();
    if (cipher == "aes192-ctr") c = EVP_aes_192_ctr();
    if (cipher == "aes128-ctr") c = EVP_aes_128_ctr();
    if (cipher == "aes256-cbc") c = EVP_aes_256_cbc();
    if (cipher == "aes128-cbc") c = EVP_aes_128_cbc();
    if (cipher == "aes256-gcm@openssh.com") c = EVP_aes_256_gcm(), gcm = true;
    if (cipher == "aes128-gcm@openssh.com") c = EVP_aes_128_gcm(), gcm = true;
    if (!c) return Error::New("ssh: unsupported private key cipher " + cipher);
    const size_t key_len = static_cast<size_t>(EVP_CIPHER_get_key_length(c));
    const size_t iv_len = gcm ? 12 : 16;
    ByteView tag;
    if (gcm && !r.Take(16, tag)) return ErrBadKey;
    Bytes derived(key_len + iv_len);
    if (!BcryptPbkdf(passphrase, salt, derived, rounds)) return ErrBadKey;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int m = 0;
    bool ok = EVP_DecryptInit_ex(ctx, c, nullptr, derived.data(), derived.data() + key_len) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ok = ok && EVP_DecryptUpdate(ctx, plain.data(), &m, priv.data(), static_cast<int>(priv.size()));
    if (gcm && ok)
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag.data()));
    ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + m, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(derived.data(), derived.size());
    if (!ok) return ErrWrongPassphrase;
  }
  // Two equal check words tell a right passphrase from a wrong one.
  Reader p(plain);
  uint32_t check1 = 0, check2 = 0;
  EVP_PKEY* pkey = nullptr;
  const bool checked = p.U32(check1) && p.U32(check2) && check1 == check2;
  if (checked) pkey = OpenSshKeyPair(p);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!checked) return cipher == "none" ? ErrBadKey : ErrWrongPassphrase;
  if (!pkey) return Error::New("ssh: unsupported private key type");
  return pkey;
}

// PEM forms libcrypto reads: PKCS#1, SEC 1 and PKCS#8, encrypted or not.
Result<EVP_PKEY*> ReadPem(std::string_view text, std::string_view passphrase) {
  struct Pass {
    std::string_view text;
    bool asked = false;
  } pass{passphrase};
  // Never the terminal prompt: the passphrase given, or none.
  auto cb = [](char* buf, int size, int, void* u) -> int {
    auto* p = static_cast<Pass*>(u);
    p->asked = true;
    if (p->text.empty() || p->text.size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, p->text.data(), p->text.size());
    return static_cast<int>(p->text.size());
  };
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, cb, &pass);
  BIO_free(bio);
  ERR_clear_error();
  if (pkey) return pkey;
  if (pass.asked) return passphrase.empty() ? ErrNeedPassphrase : ErrWrongPassphrase;
  return ErrBadKey;
}

}  // namespace

Result<std::shared_ptr<PrivateKey>> PrivateKey::Parse(std::string_view text,
                                                      std::string_view passphrase) {
  auto pkey = text.find("OPENSSH PRIVATE KEY") != std::string_view::npos
                  ? ReadOpenSsh(text, passphrase)
                  : ReadPem(text, passphrase);
  ERR_clear_error();
  if (!pkey.ok()) return pkey.error();
  auto key = std::shared_ptr<PrivateKey>(new PrivateKey());
  key->key_ = *pkey;
  auto pub = PublicOf(key->key_);
  if (!pub) return Error::New("ssh: unsupported private key type");
  key->public_ = std::move(*pub);
  return key;
}

PrivateKey::~PrivateKey() { Wipe(); }

void PrivateKey::Wipe() {
  std::lock_guard lk(mu_);
  EVP_PKEY_free(key_);
  key_ = nullptr;
}

std::string PrivateKey::Algorithm(const std::vector<std::string>& server_sig_algs,
                                  bool listed) const {
  if (public_.type != "ssh-rsa") return public_.type;
  if (!listed) return "ssh-rsa";
  for (const char* alg : {"rsa-sha2-512", "rsa-sha2-256"})
    if (std::find(server_sig_algs.begin(), server_sig_algs.end(), alg) != server_sig_algs.end())
      return alg;
  return "ssh-rsa";
}

Result<Bytes> PrivateKey::Sign(std::string_view algorithm, ByteView data) const {
  const EVP_MD* md;
  std::lock_guard lk(mu_);
  if (!key_) return Error::New("ssh: the private key was wiped");
  if (!AlgorithmDigest(public_.type, algorithm, md))
    return Error::New("ssh: the key cannot sign with " + std::string(algorithm));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig;
  size_t n = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) == 1;
    sig.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return Error::New("ssh: signing failed");
  Writer w;
  w.String(algorithm);
  if (CurveOfType(public_.type)) {
    const unsigned char* p = sig.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (!es) return Error::New("ssh: signing failed");
    Writer rs;
    MpintFromBN(rs, ECDSA_SIG_get0_r(es));
    MpintFromBN(rs, ECDSA_SIG_get0_s(es));
    ECDSA_SIG_free(es);
    w.String(rs.Buffer());
  } else {
    w.String(sig);
  }
  return w.Take();
}

}  // namespace torvane::transport::ssh
