/*
 * Turns key material into a TLS client configuration for an HTTP/3 connection. The two parsers
 * make shared OpenSSL keys from DER. PrepareTlsConfig then has GenerateCert wrap the client's key
 * in a fresh certificate and, unless told to skip it, installs VerifyPinnedKey as the check of the
 * server. Every failure comes back as an Error, with OpenSSL's own reason where it left one.
 */
#include "core/transport/masque/cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

#include "core/common/encoding/format.h"

namespace torvane::transport::masque {

namespace {

constexpr long kValiditySeconds = 24 * 60 * 60;

std::string OpenSSLError(std::string_view what) {
  // Takes the oldest queued error and drops the rest, since the queue belongs to the thread and
  // leftovers would be blamed on a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The digest Go-style ECDSA certificates use for a curve of this size.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  // P-256 gets SHA-256, P-384 gets SHA-384, and P-521, at 521 bits, gets SHA-512.
  const int bits = EVP_PKEY_get_bits(key);
  if (bits > 384) return EVP_sha512();
  if (bits > 256) return EVP_sha384();
  return EVP_sha256();
}

}  // namespace

// The null test matters to VerifyPinnedKey, because X509_get0_pubkey returns null for a key it
// cannot decode.
bool IsECDSA(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

Result<std::vector<std::vector<uint8_t>>> GenerateCert(const std::shared_ptr<EVP_PKEY>& key) {
  if (!IsECDSA(key.get())) return Error::New("not an ECDSA key");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Error::New(OpenSSLError("X509_new"));
  // Both validity times are computed from this one reading, so they lie exactly 86400 seconds
  // apart.
  time_t now = std::time(nullptr);
  // Version numbers in X.509 start at zero, so 2 means version 3. The chain stops at the first
  // step that fails.
  bool ok = X509_set_version(x.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, &now) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x.get()), 0, kValiditySeconds, &now) != nullptr &&
            X509_set_pubkey(x.get(), key.get()) == 1;
  // Issuer and subject stay the empty names X509_new starts with.
  if (!ok) return Error::New(OpenSSLError("certificate fields"));
  // Signing comes last because the signature covers all the fields set above. Success returns the
  // signature's size, not 1.
  if (X509_sign(x.get(), key.get(), DigestFor(key.get())) <= 0)
    return Error::New(OpenSSLError("sign certificate"));
  const int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return Error::New(OpenSSLError("encode certificate"));
  std::vector<uint8_t> der(static_cast<size_t>(len));
  // i2d_X509 moves the pointer past what it writes, so it gets a copy; the call above with a null
  // output only measured the length.
  uint8_t* p = der.data();
  i2d_X509(x.get(), &p);
  return std::vector<std::vector<uint8_t>>{std::move(der)};
}

Error VerifyPinnedKey(const std::vector<tls::X509Ptr>& chain, EVP_PKEY* pinned) {
  std::vector<Error> errs;
  for (const tls::X509Ptr& c : chain) {
    EVP_PKEY* key = X509_get0_pubkey(c.get());
    if (!IsECDSA(key)) {
      // The loop goes on after a failure, so the joined error reports each bad certificate.
      errs.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
    } else if (EVP_PKEY_eq(key, pinned) != 1) {
      errs.push_back(Error::New(
          "x509: no valid chains built: remote endpoint has a different public key than what we "
          "trust"));
    }
  }
  // Without this an empty chain would produce no errors and so pass as a match.
  if (chain.empty()) errs.push_back(Error::New("x509: no certificate presented"));
  return Error::Join(std::move(errs));
}

Result<std::shared_ptr<tls::ClientConfig>> PrepareTlsConfig(const std::shared_ptr<EVP_PKEY>& key,
                                                            const std::shared_ptr<EVP_PKEY>& pinned,
                                                            const std::string& server_name,
                                                            bool skip_verify) {
  auto cert = GenerateCert(key);
  if (!cert.ok()) return Errorf("failed to generate cert: %v", cert.error());
  auto c = std::make_shared<tls::ClientConfig>();
  c->server_name = server_name;
  c->next_protos = {"h3"};
  c->insecure_skip_verify = true;  // the pin stands in for the chain
  c->certificate = tls::ClientCertificate{std::move(*cert), key};
  if (!skip_verify) {
    // The lambda holds its own reference to the pinned key, which therefore lives as long as the
    // configuration.
    c->verify_peer = [pinned](const std::vector<tls::X509Ptr>& chain) {
      return VerifyPinnedKey(chain, pinned.get());
    };
  }
  return c;
}

Result<std::shared_ptr<EVP_PKEY>> ParseECPrivateKey(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  // d2i_PrivateKey leaves p after the last byte it used, so anything trailing the key is refused.
  // In that case OpenSSL may have queued no error, and the message is then just the fixed text.
  if (!k || p != der.data() + der.size() || !IsECDSA(k)) {
    if (k) EVP_PKEY_free(k);
    return Error::New(OpenSSLError("x509: failed to parse EC private key"));
  }
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

Result<std::shared_ptr<EVP_PKEY>> ParsePKIXPublicKey(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes are refused here too, but the key type is not checked; a caller that needs an
  // elliptic-curve key asks IsECDSA.
  if (!k || p != der.data() + der.size()) {
    if (k) EVP_PKEY_free(k);
    return Error::New(OpenSSLError("x509: failed to parse public key"));
  }
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

}  // namespace torvane::transport::masque
