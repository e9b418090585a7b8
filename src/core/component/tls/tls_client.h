#pragma once
// A TLS client over any stream connection (the project's TLS engine underneath, with its plain
// hello), for the adapters that speak TLS to their server (HTTP and SOCKS5 with "tls") and for
// URL tests of https addresses and the encrypted DNS upstreams. TLS 1.3, and TLS 1.2 with ECDHE and
// an AEAD.
//
// Verification: the system's trusted roots and the server name, unless skipped. A pinned
// SHA-256 fingerprint replaces the chain check: the server passes when its leaf has that digest,
// or when a certificate further up the chain has it and the leaf verifies up to that one. A
// client certificate and key are given as inline PEM or as paths that pass the safe-path check.
//
// Resumption: each configuration keeps its own session cache, so the second connection of an
// adapter to a server resumes the first one's session (TLS 1.3 tickets; TLS 1.2 tickets or
// session ids). REALITY resumes nothing.
//
// The returned connection may be read and written from two tasks at once (a relay does).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/component/ech/keys.h"
#include "core/component/tls/reality.h"

namespace torvane::tls {

struct TLSClientOptions {
  std::string ServerName;   // SNI and the name checked; an IP literal is checked as an IP
  bool DisableSNI = false;  // the hello names no server; ServerName is still the name checked
  bool InsecureSkipVerify = false;
  std::vector<std::string> NextProtos;  // ALPN
  std::string Fingerprint;              // pinned SHA-256, hexadecimal; ':' and blanks allowed
  std::string Certificate;              // client certificate: PEM text or path
  std::string PrivateKey;               // its key: PEM text or path
  // A browser hello to look like ("client-fingerprint"; empty or "none": the plain hello).
  std::string ClientFingerprint;
  // For WebSocket carriers: a browser hello offers exactly "http/1.1" as its ALPN.
  bool WebsocketHello = false;
  // Encrypted Client Hello ("ech-opts"): the config list is fetched at each handshake; a lookup
  // failure fails the handshake with "resolve ECH config error: %w".
  ech::ConfigPtr ECH;
  // REALITY in place of the ordinary handshake ("reality-opts"); it rests on a browser hello,
  // so it needs ClientFingerprint, and ECH then plays no part.
  std::optional<RealityConfig> Reality;
};

class TLSClientConfig;
using TLSClientConfigPtr = std::shared_ptr<const TLSClientConfig>;

// Checks the options and loads what they name; the texts of bad fingerprints and key pairs are
// "`fingerprint` is used for TLS certificate pinning. ...", "fingerprint string decode error: %w",
// "fingerprint string length error,need sha256 fingerprint" and
// "parse certificate failed, maybe format error:%s, or path error: %s".
Result<TLSClientConfigPtr> NewTLSClientConfig(const TLSClientOptions& options);

// The client certificate of a key pair given as inline PEM or as paths under the safe-path rule,
// as the options' Certificate and PrivateKey load, for callers that build the engine's settings
// themselves. Fails with "parse certificate failed, maybe format error:%s, or path error: %s".
Result<ClientCertificate> LoadClientCertificate(const std::string& certificate,
                                                const std::string& key);

// Runs the client handshake on conn, bounded by ctx, and returns the TLS connection. A
// non-empty server_name stands in for the configured one, so that one configuration (and its
// loaded roots) serves many servers. On failure conn is left to the caller.
Result<net::ConnPtr> TLSClientHandshake(const ContextPtr& ctx, const net::ConnPtr& conn,
                                        const TLSClientConfigPtr& config,
                                        std::string_view server_name = {});

// The engine's settings for a QUIC handshake under this configuration: its verification, pin,
// client certificate, session cache and (fetched now) ECH config list, as a TCP handshake has
// them, for server_name (empty: the configured name). REALITY has no QUIC form.
Result<std::shared_ptr<const ClientConfig>> QUICClientConfig(const ContextPtr& ctx,
                                                             const TLSClientConfigPtr& config,
                                                             std::string_view server_name = {});

// The engine's settings for a handshake under this configuration, for callers that drive the
// engine over a connection of their own (a disguise that reads the raw records under it): the
// configured hello shape, verification, pin, client certificate, session cache and (fetched
// now) ECH config list, for server_name (empty: the configured name). A copy the caller may
// change further. REALITY has no such form.
Result<std::shared_ptr<ClientConfig>> EngineClientConfig(const ContextPtr& ctx,
                                                         const TLSClientConfigPtr& config,
                                                         std::string_view server_name = {});

// The ALPN protocol the server chose on a connection made here ("" when none or another kind).
std::string NegotiatedProtocol(const net::Conn& conn);

}  // namespace torvane::tls
