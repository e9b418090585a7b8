/*
 * Turns PEM files into the certificate chain, private key and root store that the TLS layer takes.
 * Files are read whole into strings and parsed through memory BIOs, and failures come back as
 * Error values. KeyIsEncrypted and LoadClientCertificate use the same text test for encryption, so
 * a caller can ask the first whether the second will want a passphrase. OpenSSL queues its errors
 * per thread, so the queue is cleared after parsing; a leftover entry could otherwise be taken for
 * the failure of a later TLS call.
 */
#include "sslvpn/auth/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/common/encoding/format.h"

namespace torvane::sslvpn::auth {
namespace {

// PEM files of certificates and keys are small; anything far beyond is not one.
constexpr size_t kMaxPemFile = 1 << 20;

// The what argument only labels the error text. The limit of 1048576 bytes also keeps the length
// far inside the int that MemBio casts it to.
Result<std::string> ReadPemFile(const std::string& what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("%s %s: %w", what, path, ErrnoError(errno));
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (text.size() > kMaxPemFile) return Error::New(Format("%s %s: file too large", what, path));
  return text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the string's buffer without copying it, so the string must outlive
// the BIO and stay unchanged meanwhile.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Keeps the file's order, which puts the leaf at index 0 when it comes first. Blocks of other
// kinds, such as a private key in the same file, are skipped by the PEM reader.
std::vector<tls::X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<tls::X509Ptr> out;
  BioPtr b = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // The loop ends on a failed read, so even a good file leaves an error queued here.
  ERR_clear_error();
  return out;
}

// Hands OpenSSL the caller's passphrase; without one the request is refused, since OpenSSL
// would otherwise ask on the controlling terminal.
int GivePassphrase(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  if (pass == nullptr || pass->empty() || size <= 0) return -1;
  // Too long a passphrase is refused, not cut: a truncated one would only fail later as a wrong
  // passphrase.
  if (pass->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// PKCS#8 "ENCRYPTED PRIVATE KEY" and the traditional "Proc-Type: 4,ENCRYPTED" header.
bool EncryptedPem(const std::string& pem) { return pem.find("ENCRYPTED") != std::string::npos; }

// Overwrites a copy of key material before it is freed.
void Wipe(std::string& s) {
  // OPENSSL_cleanse is not optimized away as a plain memset before a free may be. It must run
  // before clear(), which sets the size to 0.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

// Looks only for the marker in the text and parses nothing, so a file without any key gives false,
// not an error.
Result<bool> KeyIsEncrypted(const std::string& cert_file, const std::string& key_file) {
  const std::string& path = key_file.empty() ? cert_file : key_file;
  auto pem = ReadPemFile(key_file.empty() ? "client certificate" : "client key", path);
  if (!pem.ok()) return pem.error();
  bool encrypted = EncryptedPem(*pem);
  Wipe(*pem);
  return encrypted;
}

Result<tls::ClientCertificate> LoadClientCertificate(const std::string& cert_file,
                                                     const std::string& key_file,
                                                     const std::string& passphrase) {
  auto cert_pem = ReadPemFile("client certificate", cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  const std::string& key_path = key_file.empty() ? cert_file : key_file;
  auto key_pem = key_file.empty() ? cert_pem : ReadPemFile("client key", key_path);
  if (!key_pem.ok()) return key_pem.error();

  auto chain = ReadCertificates(*cert_pem);
  if (chain.empty())
    return Error::New(Format("client certificate %s: no PEM certificate in it", cert_file));
  const bool encrypted = EncryptedPem(*key_pem);
  // Checked before parsing so that a missing passphrase and a wrong one give different messages.
  if (encrypted && passphrase.empty()) {
    Wipe(*key_pem);
    return Error::New(Format("client key %s is encrypted and no passphrase was given", key_path));
  }
  BioPtr kb = MemBio(*key_pem);
  // The passphrase goes through OpenSSL's untyped user pointer, hence the cast; GivePassphrase
  // only reads it. For an unencrypted key the callback is not called, so a needless passphrase
  // does no harm.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, GivePassphrase,
                                          const_cast<std::string*>(&passphrase));
  ERR_clear_error();
  // The BIO still points into key_pem, so it has to go before that buffer is wiped.
  kb.reset();
  Wipe(*key_pem);
  if (!key && encrypted)
    return Error::New(Format("client key %s: the passphrase does not open it", key_path));
  if (!key) return Error::New(Format("client key %s: no PEM private key in it", key_path));
  // Takes ownership at once, so the error returns below free the key.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  // Compares with the first certificate only: a file that starts with an intermediate fails here
  // even if the leaf follows.
  if (X509_check_private_key(chain[0].get(), key) != 1) {
    ERR_clear_error();
    return Error::New(
        Format("client key %s does not match the certificate %s", key_path, cert_file));
  }
  tls::ClientCertificate cc;
  for (const auto& x : chain) {
    // With a null pointer i2d_X509 allocates the buffer itself; the bytes are copied into the
    // chain and the buffer is then released.
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) return Error::New("client certificate: cannot encode it");
    cc.chain.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  cc.key = std::move(owned);
  return cc;
}

Result<std::shared_ptr<const tls::RootStore>> LoadRootsWith(const std::string& ca_file) {
  auto pem = ReadPemFile("CA file", ca_file);
  if (!pem.ok()) return pem.error();
  auto certs = ReadCertificates(*pem);
  if (certs.empty()) return Error::New(Format("CA file %s: no PEM certificate in it", ca_file));
  X509_STORE* store = X509_STORE_new();
  if (!store) return Error::New("CA file: out of memory");
  // Loads the system's default locations first, so the file's certificates add to them and do not
  // replace them.
  X509_STORE_set_default_paths(store);
  // The store takes its own reference to each certificate, so certs can release its own on return.
  for (const auto& x : certs) X509_STORE_add_cert(store, x.get());  // a duplicate is harmless
  ERR_clear_error();
  return tls::RootStore::Adopt(store);
}

}  // namespace torvane::sslvpn::auth
