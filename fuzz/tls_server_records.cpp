// The TLS engine's server over a client that sends arbitrary bytes: the ClientHello parser,
// the choice of suite, group and ALPN, the retry request, the pre_shared_key extension (its
// identities are not our tickets), and the record layer.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

#include "core/component/tls/conn.h"
#include "fuzz_conn.h"

using namespace torvane;

namespace {

// A self-signed Ed25519 certificate made once (signing is the cheapest for the fuzzer).
std::shared_ptr<const tls::ServerConfig> Config() {
  auto c = std::make_shared<tls::ServerConfig>();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, key, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  c->chain = {tls::Bytes(der, der + n)};
  OPENSSL_free(der);
  X509_free(x);
  c->key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  c->next_protos = {"h2", "http/1.1"};
  c->session_tickets = std::make_shared<tls::TicketSealer>();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto config = Config();
  auto raw = std::make_shared<fuzzing::InputConn>(data + 1, size - 1, data[0]);
  tls::Conn conn(raw, std::make_unique<tls::ServerHandshake>(config));
  conn.Handshake();
  return 0;
}
