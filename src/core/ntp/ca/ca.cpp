#include "core/ntp/ca/ca.h"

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
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/certs.h"
#include "core/ntp/ntp.h"

namespace torvane::ca {

const Error ErrNoCertificate = Error::Sentinel("no certificate found in file");

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Every change of any core's certificates takes the next number, so that the generation of the
// running core's set differs from every earlier one, another core's included.
std::atomic<uint64_t> g_next_generation{1};
uint64_t NextGeneration() { return g_next_generation.fetch_add(1) + 1; }

bool LooksLikePem(std::string_view s) { return s.find("-----BEGIN") != std::string_view::npos; }

// The certificates of the system's bundle file (SSL_CERT_FILE, else OpenSSL's default file),
// parsed once per process: a hundred and more of them, which takes long enough (a second on a
// sanitizer build, several on a loaded machine) that each store built from the file afresh held
// up the handshake that asked for it and the worker running it. Read on the blocking pool.
const std::vector<X509*>& SystemFileRoots() {
  // Both kept to the end of the process: a handshake may still ask while it ends.
  static Once* once = new Once;
  static std::vector<X509*>* roots = new std::vector<X509*>;
  once->Do([] {
    runtime::RunBlocking([] {
      X509_STORE* tmp = X509_STORE_new();
      X509_LOOKUP* file = tmp ? X509_STORE_add_lookup(tmp, X509_LOOKUP_file()) : nullptr;
      if (file && X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT) > 0) {
        STACK_OF(X509)* all = X509_STORE_get1_all_certs(tmp);
        for (int i = 0; all && i < sk_X509_num(all); ++i) {
          X509* c = sk_X509_value(all, i);
          X509_up_ref(c);
          roots->push_back(c);
        }
        sk_X509_pop_free(all, X509_free);
      }
      if (tmp) X509_STORE_free(tmp);
      ERR_clear_error();
    });
  });
  return *roots;
}

// The engine's clients verify against the same roots and at the same time as the OpenSSL ones.
// The system's bundle is read ahead, off the first handshake's way.
void InstallEngineDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    tls::SetDefaultRoots([] { return EngineRoots(); });
    tls::SetDefaultVerifyTime([] { return std::chrono::system_clock::to_time_t(ntp::Now()); });
    PrepareSystemRoots();
  });
}

}  // namespace

struct CustomRoots {
  ~CustomRoots() {
    if (ssl_store) X509_STORE_free(ssl_store);
  }
  std::mutex mu;  // guards custom
  std::vector<std::unique_ptr<X509, X509Free>> custom;
  std::atomic<uint64_t> generation{NextGeneration()};

  // The stores built from the certificates, each for the generation it was built at.
  std::mutex engine_mu;
  std::shared_ptr<const tls::RootStore> engine;
  uint64_t engine_generation = 0;
  std::mutex ssl_mu;
  X509_STORE* ssl_store = nullptr;
  uint64_t ssl_generation = 0;
};

std::shared_ptr<CustomRoots> NewCustomRoots() { return std::make_shared<CustomRoots>(); }

utils::CurrentSlot<CustomRoots>& RootsSlot() {
  // Never destroyed: a handshake may still ask for the roots while the process ends.
  static auto* slot = new utils::CurrentSlot<CustomRoots>(NewCustomRoots);
  return *slot;
}

namespace {

// The system's roots as OpenSSL's default paths give them (the bundle file's certificates, and
// the certificate folder looked up by name as needed) and the custom certificates. system is
// SystemFileRoots(), taken before the caller's lock: reading it may wait.
X509_STORE* NewRootStoreOf(CustomRoots& roots, const std::vector<X509*>& system) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  for (X509* c : system) X509_STORE_add_cert(store, c);
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
    X509_LOOKUP_add_store(uri, nullptr);
  std::lock_guard lk(roots.mu);
  for (const auto& c : roots.custom) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();
  return store;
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
  const unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (certs.empty()) return ErrNoCertificate;
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE)
    return Error::New("x509: malformed certificate");
  InstallEngineDefaults();
  const std::shared_ptr<CustomRoots> roots = RootsSlot().Get();
  std::lock_guard lk(roots->mu);
  for (auto& c : certs) roots->custom.push_back(std::move(c));
  roots->generation.store(NextGeneration());
  return Error();
}

void ResetCertificate() {
  InstallEngineDefaults();
  const std::shared_ptr<CustomRoots> roots = RootsSlot().Get();
  std::lock_guard lk(roots->mu);
  roots->custom.clear();
  roots->generation.store(NextGeneration());
}

uint64_t Generation() { return RootsSlot().Get()->generation.load(); }

void PrepareSystemRoots() {
  // Without a task for it, the first handshake reads them.
  Error started = TryStartTask("trust roots", [] { SystemFileRoots(); });
  (void)started;
}

std::shared_ptr<const tls::RootStore> EngineRoots() {
  const std::shared_ptr<CustomRoots> roots = RootsSlot().Get();
  const auto& system = SystemFileRoots();
  std::lock_guard lk(roots->engine_mu);
  const uint64_t gen = roots->generation.load();
  if (!roots->engine || roots->engine_generation != gen) {
    X509_STORE* store = NewRootStoreOf(*roots, system);
    if (!store) return nullptr;
    roots->engine = tls::RootStore::Adopt(store);
    roots->engine_generation = gen;
  }
  return roots->engine;
}

X509_STORE* NewRootStore() { return NewRootStoreOf(*RootsSlot().Get(), SystemFileRoots()); }

void ApplyRoots(SSL* ssl) {
  const std::shared_ptr<CustomRoots> roots = RootsSlot().Get();
  const auto& system = SystemFileRoots();
  X509_STORE* store = nullptr;
  {
    std::lock_guard lk(roots->ssl_mu);
    const uint64_t gen = roots->generation.load();
    if (!roots->ssl_store || roots->ssl_generation != gen) {
      if (roots->ssl_store) X509_STORE_free(roots->ssl_store);
      roots->ssl_store = NewRootStoreOf(*roots, system);
      roots->ssl_generation = gen;
    }
    store = roots->ssl_store;
    if (store) X509_STORE_up_ref(store);
  }
  if (store) {
    SSL_set1_verify_cert_store(ssl, store);
    X509_STORE_free(store);
  }
  const auto t = std::chrono::system_clock::to_time_t(ntp::Now());
  X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), t);
}

}  // namespace torvane::ca
