#pragma once
// Certificate checks of the engine: the chain up to trusted roots with X509_STORE, the host
// name (or IP) of the server, and the validity period at the time of a given clock.
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/component/tls/wire.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct evp_pkey_st EVP_PKEY;

namespace torvane::tls {

struct X509Deleter {
  void operator()(X509* x) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// A set of trusted roots. The system set is loaded once and shared.
class RootStore {
 public:
  static std::shared_ptr<const RootStore> System();
  // Roots from PEM text (one or more certificates); an error when none parses.
  static Result<std::shared_ptr<const RootStore>> FromPEM(std::string_view pem);
  // Takes over a store built elsewhere (its reference passes to the returned set).
  static std::shared_ptr<const RootStore> Adopt(X509_STORE* store);
  ~RootStore();
  X509_STORE* Get() const { return store_; }

 private:
  RootStore();
  X509_STORE* store_ = nullptr;
};

// The roots and the verification time of a client whose configuration names neither. A higher
// layer installs its own (the system roots plus the configured custom ones, the corrected clock);
// with nothing installed they are the system roots and the system clock. The provider is asked
// at every handshake, so it caches.
void SetDefaultRoots(std::function<std::shared_ptr<const RootStore>()> provider);
std::shared_ptr<const RootStore> DefaultRoots();
void SetDefaultVerifyTime(std::function<time_t()> now);
std::optional<time_t> DefaultVerifyTime();

// Parses a DER certificate; nullptr when it does not parse completely.
X509Ptr ParseX509(ByteView der);

// Checks chain (leaf first, the rest untrusted intermediates) against the roots for the server
// name at the time (now when absent). Texts: "x509: certificate signed by unknown authority",
// "x509: certificate has expired or is not yet valid: ...", "x509: certificate is valid for
// ..., not NAME", or "x509: " and the library's reason.
// With client set, the chain is a client's: no name is checked and the purpose is client auth.
Error VerifyChain(const std::vector<X509Ptr>& chain, const RootStore& roots,
                  const std::string& server_name, std::optional<time_t> at, bool client = false);

}  // namespace torvane::tls
