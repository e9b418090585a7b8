#pragma once
// The trusted roots of every TLS client of the core: the system's roots (OpenSSL's default
// paths) plus the custom certificates of the configuration ("tls.custom-certifactes"), and the
// corrected clock as the verification time, so that a machine whose clock is off but corrected by
// the time service still verifies certificates right.
//
// The custom certificates belong to one core (see hub::Core): the functions below act on the
// running core's, so two cores of one process with different custom certificates never trust
// each other's. A process without a core gets one set made at first use.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"
#include "core/common/utils/current.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_st X509_STORE;

namespace torvane::tls {
class RootStore;
}

namespace torvane::ca {

// The custom certificates of one core and the root stores built from them.
struct CustomRoots;  // ca.cpp
std::shared_ptr<CustomRoots> NewCustomRoots();
utils::CurrentSlot<CustomRoots>& RootsSlot();

// "no certificate found in file"
extern const Error ErrNoCertificate;

// Adds the certificates of a PEM text, or of the PEM file at that path; a text or file without
// one is an error, as is a certificate that does not parse.
Error AddCertificate(std::string_view pem_or_path);
// Drops every custom certificate.
void ResetCertificate();
// Changes with every change of the running core's custom certificates; no two sets share a value
// (TLS configurations built earlier pick the new roots up at their next handshake).
uint64_t Generation();

// Starts reading the system's bundle of roots (read once per process) on a task of its own, so
// that the first handshake finds it read: a core calls it as it starts.
void PrepareSystemRoots();

// A new store with the system roots and the custom certificates (the caller owns it).
X509_STORE* NewRootStore();
// Makes a connection verify against the current roots at the corrected clock's time (the store
// is built once per change of the custom certificates and shared).
void ApplyRoots(SSL* ssl);
// The same roots as a set for the project's TLS engine. The engine's clients take these and the
// corrected clock by default once the custom certificates are first set or reset (the executor
// does at every apply).
std::shared_ptr<const tls::RootStore> EngineRoots();

}  // namespace torvane::ca
