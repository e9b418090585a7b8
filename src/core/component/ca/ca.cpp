/*
 * Keeps the root certificates added at run time and offers them, together with the system's
 * default ones, to OpenSSL connections and to the engine's own TLS clients. Each change to the
 * list raises a generation number; the two users each cache a built store and rebuild it when
 * their number differs. Both take the time for verification from the ntp component.
 */
#include "core/component/ca/ca.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/component/tls/certs.h"
#include "core/ntp/ntp.h"

namespace torvane::ca {

const Error ErrNoCertificate = Error::Sentinel("no certificate found in file");

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::mutex g_mu;
std::vector<std::unique_ptr<X509, X509Free>> g_custom;
// Starts at 1 while the caches start at 0.
std::atomic<uint64_t> g_generation{1};

bool LooksLikePem(std::string_view s) { return s.find("-----BEGIN") != std::string_view::npos; }

// The engine's clients verify against the same roots and at the same time as the OpenSSL ones.
void InstallEngineDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    tls::SetDefaultRoots([] { return EngineRoots(); });
    tls::SetDefaultVerifyTime([] { return std::chrono::system_clock::to_time_t(ntp::Now()); });
  });
}

}  // namespace

Error AddCertificate(std::string_view pem_or_path) {
  std::string pem;
  if (LooksLikePem(pem_or_path)) {
    pem = std::string(pem_or_path);
  } else {
    std::ifstream f{std::string(pem_or_path), std::ios::binary};
    if (!f) return Errorf("open %s: %s", pem_or_path, "cannot read the file");
    pem.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    certs.emplace_back(x);
  }
  // The loop ends on an error even for good input: "no start line" just means no further block.
  // Another reason means a broken block, and then the certificates read before it are dropped too.
  const unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (certs.empty()) return ErrNoCertificate;
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE)
    return Error::New("x509: malformed certificate");
  InstallEngineDefaults();
  std::lock_guard lk(g_mu);
  for (auto& c : certs) g_custom.push_back(std::move(c));
  // Raised under g_mu after the list has changed, so whoever sees the new number also finds the
  // new list.
  g_generation.fetch_add(1);
  return Error();
}

void ResetCertificate() {
  InstallEngineDefaults();
  std::lock_guard lk(g_mu);
  g_custom.clear();
  g_generation.fetch_add(1);
}

uint64_t Generation() { return g_generation.load(); }

std::shared_ptr<const tls::RootStore> EngineRoots() {
  static std::mutex mu;
  static std::shared_ptr<const tls::RootStore> cached;
  static uint64_t cached_gen = 0;
  std::lock_guard lk(mu);
  // Read before the store is built: a certificate added meanwhile leaves the older number on the
  // store, which costs one more rebuild. Read afterwards, it could mark an outdated store as
  // current.
  const uint64_t gen = Generation();
  if (!cached || cached_gen != gen) {
    X509_STORE* store = NewRootStore();
    if (!store) return nullptr;
    cached = tls::RootStore::Adopt(store);
    cached_gen = gen;
  }
  return cached;
}

X509_STORE* NewRootStore() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  std::lock_guard lk(g_mu);
  // The store takes its own reference to each certificate, so it outlives a later
  // ResetCertificate.
  for (const auto& c : g_custom) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();
  return store;
}

void ApplyRoots(SSL* ssl) {
  static std::mutex mu;
  static X509_STORE* cached = nullptr;
  static uint64_t cached_gen = 0;
  X509_STORE* store = nullptr;
  {
    std::lock_guard lk(mu);
    const uint64_t gen = Generation();
    if (!cached || cached_gen != gen) {
      // Drops only the cache's reference; connections still using the old store keep it alive.
      if (cached) X509_STORE_free(cached);
      cached = NewRootStore();
      cached_gen = gen;
    }
    store = cached;
    // Taken under the lock, as another thread may replace and free the cached store right after.
    if (store) X509_STORE_up_ref(store);
  }
  if (store) {
    SSL_set1_verify_cert_store(ssl, store);
    // The connection holds its own reference by now, so this gives back the one taken above.
    X509_STORE_free(store);
  }
  const auto t = std::chrono::system_clock::to_time_t(ntp::Now());
  X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), t);
}

}  // namespace torvane::ca
