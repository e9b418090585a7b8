#pragma once
// The Restls client: a genuine TLS handshake with a real server, relayed by a Restls front that
// proves the password by a mark on the server's first protected record; then the connection
// carries the caller's stream (a Shadowsocks stream) in records of its own (records.h), the
// first ones sized by the restls-script (script.h).
//
//   TLS 1.3  session id = HMAC(key-share entries || PSK identities)[0:16] || 16 random bytes
//   TLS 1.2  session id = HMAC(ECDHE public)[0:16] || HMAC(session ticket)[0:16]; the ECDHE
//            key (X25519) is made with the hello, as version-hint "tls12" asks
//
// A server whose first protected record opens without the mark is no Restls front: the client
// ends the handshake and fails with ErrNotRestls. The front's certificate is not what proves
// it (the mark is, and Shadowsocks inside protects the stream), so the real site's chain is not
// checked.
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/component/tls/fingerprint.h"
#include "core/transport/restls/records.h"
#include "core/transport/restls/script.h"

namespace torvane::transport::restls {

// What the "restls" plug-in configures.
struct RestlsOption {
  std::string Password;
  std::string Host;         // the server name of the handshake
  std::string VersionHint;  // "tls12" or "tls13"
  std::string RestlsScript;
  std::string ClientFingerprint;  // a browser hello to look like (empty: Chrome 106)
};

// The client settings made once for an adapter.
struct ClientConfig {
  std::string host;
  KeyPtr key;
  bool tls12 = false;
  Script script;
  tls::HelloLayout hello = tls::Chrome106Hello();
};
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

// Checks the options: a password and a host, "tls12" or "tls13", a script that parses.
Result<ClientConfigPtr> NewClientConfig(const RestlsOption& option);

// "restls: the server did not prove the password (no Restls server)"
extern const Error ErrNotRestls;

// Runs the handshake over conn under ctx and returns the stream. On failure conn is left to
// the caller (closed when the handshake ended with a server that was no front).
Result<net::ConnPtr> NewRestls(const ContextPtr& ctx, const net::ConnPtr& conn,
                               const ClientConfigPtr& config);

}  // namespace torvane::transport::restls
