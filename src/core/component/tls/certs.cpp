/*
 * Verifies certificate chains with OpenSSL and turns its error codes into short x509 texts. A root
 * set holds one X509_STORE reference and comes from the system paths, from PEM text or from an
 * adopted store. The process-wide defaults for roots and time sit behind one mutex and can be
 * replaced while others read them. ParseX509 returns owned certificates, which VerifyChain borrows
 * for the length of a call.
 */
#include "core/component/tls/certs.h"

#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/common/net/addr.h"

namespace torvane::tls {

// Defined here because the header only forward-declares the OpenSSL types.
void X509Deleter::operator()(X509* x) const { X509_free(x); }
void PKeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

RootStore::RootStore() : store_(X509_STORE_new()) {}
RootStore::~RootStore() { X509_STORE_free(store_); }

std::shared_ptr<const RootStore> RootStore::System() {
  // Leaked on purpose: tasks may still take it while static objects are destroyed at exit.
  static const auto* system = new std::shared_ptr<const RootStore>([] {
    std::shared_ptr<RootStore> s(new RootStore());
    X509_STORE_set_default_paths(s->store_);
    // Failed lookups leave entries in the thread's OpenSSL error queue; they are cleared so that a
    // later call does not take them for its own.
    ERR_clear_error();
    return s;
  }());
  return *system;
}

std::shared_ptr<const RootStore> RootStore::Adopt(X509_STORE* store) {
  std::shared_ptr<RootStore> s(new RootStore());
  // The constructor has already made an empty store, which would leak if it were simply replaced.
  X509_STORE_free(s->store_);
  s->store_ = store;
  return s;
}

namespace {
struct Defaults {
  std::mutex mu;
  std::function<std::shared_ptr<const RootStore>()> roots;
  std::function<time_t()> now;
};
// Never destroyed, so threads still running at exit can go on using the mutex and the functions.
Defaults& D() {
  static Defaults* d = new Defaults();
  return *d;
}
}  // namespace

void SetDefaultRoots(std::function<std::shared_ptr<const RootStore>()> provider) {
  std::lock_guard lk(D().mu);
  D().roots = std::move(provider);
}

std::shared_ptr<const RootStore> DefaultRoots() {
  // The provider is copied under the lock and called without it, so a slow one does not block
  // others and one that calls SetDefaultRoots does not deadlock.
  std::function<std::shared_ptr<const RootStore>()> provider;
  {
    std::lock_guard lk(D().mu);
    provider = D().roots;
  }
  // A provider that returns null falls back to the system roots, as if none were installed.
  if (provider)
    if (auto r = provider()) return r;
  return RootStore::System();
}

void SetDefaultVerifyTime(std::function<time_t()> now) {
  std::lock_guard lk(D().mu);
  D().now = std::move(now);
}

std::optional<time_t> DefaultVerifyTime() {
  std::function<time_t()> now;
  {
    std::lock_guard lk(D().mu);
    now = D().now;
  }
  if (now) return now();
  // No value makes VerifyChain leave the time unset, and OpenSSL then uses the current time.
  return std::nullopt;
}

Result<std::shared_ptr<const RootStore>> RootStore::FromPEM(std::string_view pem) {
  std::shared_ptr<RootStore> s(new RootStore());
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  // The loop ends at the first block that does not decode or at the end of the text. Certificates
  // read before that point stay in the set.
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(s->store_, x);
    // The store took its own reference, so this one has to be given back.
    X509_free(x);
    ++n;
  }
  BIO_free(b);
  // Reaching the end of the text counts as an error in OpenSSL, so the queue is cleared after
  // success too.
  ERR_clear_error();
  if (n == 0) return Error::New("tls: no certificate in the root PEM");
  return std::shared_ptr<const RootStore>(std::move(s));
}

X509Ptr ParseX509(ByteView der) {
  // d2i_X509 moves this pointer past what it read. For 900 bytes with a certificate of 890, it
  // stops 10 short of the end and the input is refused.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (x && p != der.data() + der.size()) {  // trailing bytes
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

namespace {

// The names a certificate is valid for, as "a, b" (DNS and IP subject alternative names).
std::string ValidNames(X509* leaf) {
  std::string out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  // names is null for a certificate without the extension; the loop then does not run and the
  // result is empty.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string name;
    if (g->type == GEN_DNS) {
      // ASN.1 strings carry a length and may hold zero bytes, so the length is passed along.
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                  static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      net::IP ip =
          net::IP::FromBytes(std::span(ASN1_STRING_get0_data(g->d.iPAddress),
                                       static_cast<size_t>(ASN1_STRING_length(g->d.iPAddress))));
      if (ip.IsValid()) name = ip.String();
    }
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

Error VerifyChain(const std::vector<X509Ptr>& chain, const RootStore& roots,
                  const std::string& server_name, std::optional<time_t> at, bool client) {
  if (chain.empty()) return Error::New("tls: server sent no certificate");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows the pointers without taking references. It is later released with
  // sk_X509_free, which leaves the certificates to chain.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, roots.Get(), chain[0].get(), untrusted);
  X509_STORE_CTX_set_purpose(ctx, client ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (at) X509_VERIFY_PARAM_set_time(param, *at);
  // An address is matched against the certificate's IP entries and a host name against its DNS
  // names, so the two need different calls.
  const bool ip = net::IP::Parse(server_name).ok();
  // Only an empty name skips this check. The client flag changes the purpose alone, so a caller
  // checking a client's chain passes an empty name.
  if (!server_name.empty()) {
    if (ip)
      X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
  }
  const int ok = X509_verify_cert(ctx);
  // The code has to be read before the context that holds it is freed.
  const int code = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (ok == 1) return Error();
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::string names = ValidNames(chain[0].get());
      if (names.empty())
        return Error::New("x509: certificate is not valid for any names, but wanted to match " +
                          server_name);
      return Error::New("x509: certificate is valid for " + names + ", not " + server_name);
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Error::New(std::string("x509: certificate has expired or is not yet valid: ") +
                        X509_verify_cert_error_string(code));
    // These codes differ in where the chain broke off, but all mean that it did not reach a
    // trusted root, so they share one text.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Error::New("x509: certificate signed by unknown authority");
    default: return Error::New(std::string("x509: ") + X509_verify_cert_error_string(code));
  }
}

}  // namespace torvane::tls
