#pragma once
// Reading the PEM texts tests make (test CAs, bssl-tool and openssl output) into what the TLS
// engine's settings take.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvane::testing {

// The DER bytes of a PEM certificate.
inline std::vector<uint8_t> CertDer(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// A PEM private key (null when it does not parse).
inline std::shared_ptr<EVP_PKEY> PrivateKeyOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

}  // namespace torvane::testing
