#pragma once
// The TLS side of a MASQUE tunnel: the client proves itself with a short-lived certificate made
// from the user's ECDSA key, and trusts the server only when it presents the pinned ECDSA
// public key (no chain check: the service's certificate is its key).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/component/tls/handshake.h"

namespace torvane::transport::masque {

// A self-signed certificate for key: serial 0, an empty issuer and subject, valid from now for
// 24 hours. One DER certificate.
Result<std::vector<std::vector<uint8_t>>> GenerateCert(const std::shared_ptr<EVP_PKEY>& key);

// The pin check: every certificate the server presents must carry an ECDSA key equal to pinned.
// Errors (joined, one per certificate that fails): "x509: no valid chains built: remote endpoint
// has a different public key than what we trust"; "x509: cannot verify signature: algorithm
// unimplemented" for a key that is not ECDSA.
Error VerifyPinnedKey(const std::vector<tls::X509Ptr>& chain, EVP_PKEY* pinned);

// The client settings: the certificate of GenerateCert with key, server_name, ALPN "h3", the
// chain check off and the pin check on (off too with skip_verify). A certificate that cannot be
// made gives "failed to generate cert: %v".
Result<std::shared_ptr<tls::ClientConfig>> PrepareTlsConfig(const std::shared_ptr<EVP_PKEY>& key,
                                                            const std::shared_ptr<EVP_PKEY>& pinned,
                                                            const std::string& server_name,
                                                            bool skip_verify);

// A SEC 1 DER elliptic-curve private key; a PKIX (SubjectPublicKeyInfo) DER public key.
Result<std::shared_ptr<EVP_PKEY>> ParseECPrivateKey(std::span<const uint8_t> der);
Result<std::shared_ptr<EVP_PKEY>> ParsePKIXPublicKey(std::span<const uint8_t> der);
// Whether key is an elliptic-curve (ECDSA) key.
bool IsECDSA(EVP_PKEY* key);

}  // namespace torvane::transport::masque
