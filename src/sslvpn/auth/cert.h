#pragma once
// Certificate login: the client certificate and its key read from PEM files, and a CA file
// trusted for the gateway beside the system roots. Paths are the user's own choice (the page or
// the command line), so they are opened as given.
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/component/tls/certs.h"
#include "core/component/tls/handshake.h"

namespace torvane::sslvpn::auth {

// The certificate chain (leaf first, then any intermediates in the same file) and the key. An
// empty key_file means the key sits in cert_file. The key must match the leaf. An encrypted key
// is opened with the passphrase; without one it is refused with a clear error (never a prompt on
// a terminal). The passphrase appears in no error text.
Result<tls::ClientCertificate> LoadClientCertificate(const std::string& cert_file,
                                                     const std::string& key_file,
                                                     const std::string& passphrase = {});

// Whether the key (key_file, else cert_file) is an encrypted PEM key, which needs a passphrase.
Result<bool> KeyIsEncrypted(const std::string& cert_file, const std::string& key_file);

// The system roots with every certificate of ca_file added; an error when the file holds none.
Result<std::shared_ptr<const tls::RootStore>> LoadRootsWith(const std::string& ca_file);

}  // namespace torvane::sslvpn::auth
