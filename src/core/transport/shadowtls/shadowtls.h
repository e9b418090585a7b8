#pragma once
// The ShadowTLS client: a TLS handshake with a real server, relayed by a ShadowTLS front, after
// which the connection carries the caller's stream (a Shadowsocks stream) instead.
//
//   version 1  the handshake (TLS 1.2 at most), then the raw stream
//   version 2  the handshake; then application-data records, the first opening with 8 bytes of
//              HMAC-SHA1(password) over every byte the server sent during the handshake
//   version 3  the session id signs the hello; the front marks the handshake server's records
//              (tag and XOR keyed by ServerRandom), so that the client knows it meets its
//              front; then records tagged by running HMACs in each direction
//
// A version 3 client that meets the handshake server unmarked (no front, or one that does
// not know the password) ends the handshake, asks for a page as a browser would, and fails.
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace torvane::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;         // the server name of the handshake
  std::string Fingerprint;  // certificate pin
  std::string Certificate;  // client certificate and key
  std::string PrivateKey;
  std::string ClientFingerprint;  // a browser hello to look like
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// "shadow-tls: the server did not prove the password (no ShadowTLS front, or no TLS 1.3)"
extern const Error ErrNotAuthenticated;
// "shadow-tls: bad record MAC"
extern const Error ErrBadRecordMac;

// Runs the client of option.Version over conn under ctx and returns the stream connection.
// On failure conn is left to the caller, except when a version 3 handshake met no front: that
// connection ends as a browser's visit would, closed.
Result<net::ConnPtr> NewShadowTLS(const ContextPtr& ctx, const net::ConnPtr& conn,
                                  const ShadowTLSOption& option);

}  // namespace torvane::transport::shadowtls
