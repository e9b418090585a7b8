#pragma once
// Certificates for the engine's tests: a test CA and leaves of each key type, made in memory.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace torvane::tls::testpki {

enum class KeyType { ECDSA256, ECDSA384, RSA, Ed25519 };

inline EVP_PKEY* NewKey(KeyType t) {
  switch (t) {
    case KeyType::ECDSA256: return EVP_EC_gen("P-256");
    case KeyType::ECDSA384: return EVP_EC_gen("P-384");
    case KeyType::RSA: return EVP_RSA_gen(2048);
    case KeyType::Ed25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

template <typename F>
std::string Pem(F write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

struct Issued {
  std::string cert, key;
};

// A CA, and leaves it signs.
class PKI {
 public:
  PKI() {
    ca_key_ = NewKey(KeyType::ECDSA256);
    ca_ = Make(ca_key_, nullptr, nullptr, "Tarnwell Test CA", "", -3600, 86400 * 30, true);
  }
  ~PKI() {
    X509_free(ca_);
    EVP_PKEY_free(ca_key_);
  }
  std::string CAPem() const {
    return Pem([&](BIO* b) { PEM_write_bio_X509(b, ca_); });
  }

  // A leaf for the SAN list ("DNS:localhost,IP:127.0.0.1"), valid from now+from_s to now+to_s.
  Issued Leaf(KeyType t, const std::string& san = "DNS:localhost,IP:127.0.0.1", long from_s = -3600,
              long to_s = 86400, bool self_signed = false) const {
    EVP_PKEY* k = NewKey(t);
    X509* x = self_signed ? Make(k, nullptr, nullptr, "localhost", san, from_s, to_s, false)
                          : Make(k, ca_, ca_key_, "localhost", san, from_s, to_s, false);
    Issued out{Pem([&](BIO* b) { PEM_write_bio_X509(b, x); }), Pem([&](BIO* b) {
                 PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
               })};
    X509_free(x);
    EVP_PKEY_free(k);
    return out;
  }

 private:
  static X509* Make(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                    const std::string& san, long from_s, long to_s, bool ca) {
    static int serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), from_s);
    X509_gmtime_adj(X509_getm_notAfter(x), to_s);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_ext_key_usage, "serverAuth,clientAuth");
      if (!san.empty()) add(NID_subject_alt_name, san.c_str());
    }
    EVP_PKEY* signer = issuer_key ? issuer_key : key;
    const bool ed = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519;
    X509_sign(x, signer, ed ? nullptr : EVP_sha256());
    return x;
  }

  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_ = nullptr;
};

// One CA and one ECDSA P-256 leaf it signed, shared by the tests of a binary that need only
// some trusted server certificate; made on first use.
inline const PKI& SharedPki() {
  static const PKI pki;
  return pki;
}
inline const Issued& SharedLeaf() {
  static const Issued leaf = SharedPki().Leaf(KeyType::ECDSA256);
  return leaf;
}

// A server's settings over TLS with the shared leaf when tls, else taking clients in the clear
// (a server record with Certificate, PrivateKey and AllowInsecure).
template <class Settings>
void SharedLeafOrClear(Settings& s, bool tls) {
  if (tls) {
    s.Certificate = SharedLeaf().cert;
    s.PrivateKey = SharedLeaf().key;
  } else {
    s.AllowInsecure = true;
  }
}

}  // namespace torvane::tls::testpki
