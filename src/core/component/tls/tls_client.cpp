/*
 * Turns user-facing TLS options into settings for the TLS engine and runs client handshakes with
 * them. NewTLSClientConfig checks the options once, loads the key pair and builds a base engine
 * configuration that is then shared as const. Each handshake copies that base through
 * EngineConfig, sets its own server name and pin check, and lets ECH adjust the copy last. The
 * copies point to one session cache, which is how later connections find earlier sessions. REALITY
 * branches off before any of this and uses its own connection code.
 */
#include "core/component/tls/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/constant/path.h"

namespace torvane::tls {

namespace {

using PinDigest = std::array<uint8_t, 32>;

// The match is exact and case-sensitive: "chrome" gets the helpful message, while "Chrome" goes on
// to the hex decoder and fails there at 'h'.
bool IsBrowserName(std::string_view s) {
  static constexpr std::string_view kNames[] = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};
  return std::find(std::begin(kNames), std::end(kNames), s) != std::end(kNames);
}

// Colons are dropped wherever they stand, but blanks only at the two ends, so a blank between
// digits is an invalid byte. "AB:cd" decodes to the two bytes 0xAB and 0xCD.
Result<PinDigest> ParseFingerprint(std::string_view text) {
  if (IsBrowserName(text))
    return Error::New(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
        "fingerprint, use "
        "`client-fingerprint`");
  std::string s;
  for (char c : text)
    if (c != ':') s.push_back(c);
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  std::vector<uint8_t> bytes;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexval(s[i]);
    // The digit is checked before the length, so "abz" is reported for its 'z' and "abc" for its
    // odd length.
    if (hi < 0)
      return Errorf("fingerprint string decode error: %w",
                    Errorf("encoding/hex: invalid byte: U+%04X %q",
                           static_cast<unsigned char>(s[i]), std::string(1, s[i])));
    if (i + 1 >= s.size())
      return Errorf("fingerprint string decode error: %w",
                    Error::New("encoding/hex: odd length hex string"));
    int lo = hexval(s[i + 1]);
    if (lo < 0)
      return Errorf("fingerprint string decode error: %w",
                    Errorf("encoding/hex: invalid byte: U+%04X %q",
                           static_cast<unsigned char>(s[i + 1]), std::string(1, s[i + 1])));
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  // 32 bytes means 64 hex digits; a 40-digit SHA-1 fingerprint gives 20 bytes and is refused here.
  if (bytes.size() != 32)
    return Error::New("fingerprint string length error,need sha256 fingerprint");
  PinDigest d;
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

// Hashes the whole DER certificate, not just its public key, so a certificate renewed with the
// same key has another digest and needs a new pin.
PinDigest DigestOf(X509* cert) {
  PinDigest d{};
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), d.data(), &n);
  return d;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// As ParseKeyPair returns it, the chain has at least one certificate and the key belongs to
// chain[0].
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key;
};

Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair kp;
  // The BIO reads the caller's text in place without copying it, so the text must outlive the BIO.
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  while (X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) kp.chain.emplace_back(x);
  BIO_free(cb);
  // Reading until no certificate is left ends with an error in OpenSSL's per-thread queue; it is
  // cleared so that a later call on this thread does not take it for its own.
  ERR_clear_error();
  if (kp.chain.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  kp.key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  ERR_clear_error();
  if (!kp.key) return Error::New("tls: failed to find any PEM data in key input");
  // The key is compared with the first certificate only, so the PEM text must put the leaf before
  // its issuers.
  if (X509_check_private_key(kp.chain[0].get(), kp.key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return kp;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %w", path, ErrnoError(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Inline PEM first; otherwise both texts are paths under the safe-path rule.
Result<KeyPair> LoadKeyPair(const std::string& cert, const std::string& key) {
  // This error is kept even when the paths are tried next, because the final message reports both
  // attempts.
  auto inline_pair = ParseKeyPair(cert, key);
  if (inline_pair.ok()) return inline_pair;
  auto& paths = constant::Path();
  const std::string cert_path = paths.Resolve(cert), key_path = paths.Resolve(key);
  Error path_err;
  // Both paths are checked before either file is opened, so a refused key path means the
  // certificate file is not read either.
  if (!paths.IsSafePath(cert_path)) {
    path_err = paths.ErrNotSafePath(cert_path);
  } else if (!paths.IsSafePath(key_path)) {
    path_err = paths.ErrNotSafePath(key_path);
  } else {
    auto c = ReadFile(cert_path);
    // A failed certificate read skips the key file and hands its error to k, so the one test below
    // covers both reads.
    auto k = c.ok() ? ReadFile(key_path) : Result<std::string>(c.error());
    if (!k.ok()) {
      path_err = k.error();
    } else {
      auto from_files = ParseKeyPair(*c, *k);
      if (from_files.ok()) return from_files;
      path_err = from_files.error();
    }
  }
  return Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                inline_pair.error(), path_err);
}

}  // namespace

// Filled in by NewTLSClientConfig and then shared through a pointer to const, so handshakes must
// copy the engine settings before changing them.
class TLSClientConfig {
 public:
  TLSClientOptions options;
  // Set only when a fingerprint was given; an empty optional leaves verification to the engine's
  // own settings.
  std::optional<PinDigest> pinned;
  std::shared_ptr<const tls::ClientConfig> engine;  // for options.ServerName
};

namespace {

bool IsIPLiteral(std::string_view s) { return net::IP::Parse(s).ok(); }

// The pinned-fingerprint check: the leaf itself, or a chain up to the pinned certificate.
Error VerifyPinned(const std::vector<tls::X509Ptr>& chain, const PinDigest& pinned,
                   const std::string& server_name) {
  // The first certificate that carries the pinned digest decides the result; later ones are not
  // looked at, even if the check up to this one fails.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (DigestOf(chain[i].get()) != pinned) continue;
    // A pinned leaf is accepted by its digest alone, with no check of name, dates or issuer.
    if (i == 0) return Error();
    // The store holds nothing but the pinned certificate, so the system's roots have no say in
    // this check.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, chain[i].get());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Certificates 1 to i are offered as links between leaf and pin. With the pin at i = 2,
    // chain[0] is verified, chain[1] and chain[2] are offered, and chain[2] is also in the store.
    for (size_t j = 1; j <= i; ++j) sk_X509_push(untrusted, chain[j].get());
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(vctx, store, chain[0].get(), untrusted);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
    // IP addresses and host names are matched against different entries of a certificate, so the
    // kind of name picks the call.
    if (IsIPLiteral(server_name))
      X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    int ok = X509_verify_cert(vctx);
    // The error code must be read before the context is freed.
    int verr = X509_STORE_CTX_get_error(vctx);
    X509_STORE_CTX_free(vctx);
    // Frees the stack but not the certificates in it, which still belong to chain.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    ERR_clear_error();
    if (ok == 1) return Error();
    return Errorf("x509: %s", X509_verify_cert_error_string(verr));
  }
  return Error::New("certificate fingerprints do not match");
}

// The engine's configuration for one server name.
std::shared_ptr<const tls::ClientConfig> EngineConfig(const TLSClientConfig& config,
                                                      const std::string& server_name) {
  // Copies the settings, so the name and pin check set below stay out of the shared base. The
  // sessions member is a shared pointer, so the copy still uses the same cache.
  auto c = std::make_shared<tls::ClientConfig>(*config.engine);
  c->server_name = server_name;
  // This does not look at InsecureSkipVerify: a configured pin is installed even when that option
  // is set.
  if (config.pinned) {
    // The pin replaces the chain check.
    c->insecure_skip_verify = true;
    // The digest and name are captured by value, so the callback does not depend on the
    // TLSClientConfig staying alive.
    c->verify_peer = [pinned = *config.pinned,
                      server_name](const std::vector<tls::X509Ptr>& chain) {
      return VerifyPinned(chain, pinned, server_name);
    };
  }
  return c;
}

}  // namespace

// Takes the parsed pair into the engine's form: each certificate as DER bytes, in the order of the
// PEM text, and the key as a shared pointer.
Result<ClientCertificate> LoadClientCertificate(const std::string& certificate,
                                                const std::string& key) {
  auto kp = LoadKeyPair(certificate, key);
  if (!kp.ok()) return kp.error();
  tls::ClientCertificate cc;
  for (const auto& x : kp->chain) {
    // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
    // OPENSSL_free once copied.
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) return Error::New("tls: cannot encode the client certificate");
    cc.chain.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  // release() gives up the unique pointer's ownership, so the key is freed once, by the last
  // shared owner.
  cc.key = std::shared_ptr<EVP_PKEY>(kp->key.release(), EVP_PKEY_free);
  return cc;
}

// Returns at the first option that fails, before a configuration is handed out, so a caller never
// gets a half-filled one.
Result<TLSClientConfigPtr> NewTLSClientConfig(const TLSClientOptions& options) {
  auto config = std::make_shared<TLSClientConfig>();
  config->options = options;
  if (!options.Fingerprint.empty()) {
    auto d = ParseFingerprint(options.Fingerprint);
    if (!d.ok()) return d.error();
    config->pinned = *d;
  }
  auto engine = std::make_shared<tls::ClientConfig>();
  engine->insecure_skip_verify = options.InsecureSkipVerify;
  // ALPN puts each name behind a one-byte length and allows no empty name, hence 1 to 255 bytes.
  for (const auto& p : options.NextProtos)
    if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
  engine->next_protos = options.NextProtos;
  // Either option alone is enough to start the load, so a certificate given without a key is not
  // silently ignored.
  if (!options.Certificate.empty() || !options.PrivateKey.empty()) {
    auto cc = LoadClientCertificate(options.Certificate, options.PrivateKey);
    if (!cc.ok()) return cc.error();
    engine->certificate = std::move(*cc);
  }
  // An unknown or empty profile is no error here and leaves the default hello; WebsocketHello then
  // has no effect. Under REALITY, a missing profile is reported at the handshake.
  if (auto [profile, found] = GetFingerprint(options.ClientFingerprint); found) {
    engine->hello = HelloLayoutFor(profile);
    if (options.WebsocketHello) {
      if (Error e = BuildWebsocketHandshakeState(engine->hello)) return e;
    }
  }
  // Only the default: EngineConfig overwrites it with the name chosen for each handshake.
  engine->server_name = options.ServerName;
  engine->disable_sni = options.DisableSNI;
  // One session cache per configuration, that is per adapter (or DNS upstream): its later
  // connections resume the sessions of the earlier ones, by server name. REALITY keeps none.
  if (!options.Reality) engine->sessions = std::make_shared<tls::SessionCache>();
  config->engine = std::move(engine);
  ERR_clear_error();
  return TLSClientConfigPtr(std::move(config));
}

// Picks the name (the argument, or the configured one when that is empty), builds the settings for
// this one connection and hands them to the engine.
Result<net::ConnPtr> TLSClientHandshake(const ContextPtr& ctx, const net::ConnPtr& conn,
                                        const TLSClientConfigPtr& config,
                                        std::string_view server_name) {
  std::string name = server_name.empty() ? config->options.ServerName : std::string(server_name);
  // REALITY returns from inside this branch, so the name requirement, the engine settings and ECH
  // below do not apply to it.
  if (config->options.Reality) {
    auto [profile, found] = GetFingerprint(config->options.ClientFingerprint);
    if (!found)
      return Error::New(
          "REALITY is based on the browser-like TLS client; please set a client-fingerprint");
    auto c = GetRealityConn(ctx, conn, name, *config->options.Reality, profile);
    if (!c.ok()) return c.error();
    return net::ConnPtr(*c);
  }
  // With no name there is nothing to match a certificate against, so this is allowed only when
  // checks are skipped or a pin stands in for them.
  if (name.empty() && !config->options.InsecureSkipVerify && !config->pinned)
    return Error::New(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  auto engine = EngineConfig(*config, name);
  if (name.empty()) {
    auto c = std::make_shared<tls::ClientConfig>(*engine);
    c->insecure_skip_verify = true;  // reached only with skip or a pin, which checks instead
    engine = std::move(c);
  }
  // ECH comes last, so it sees the final name and verification settings. It needs a config it can
  // modify, hence another copy, and its failure returns before the engine is given conn.
  if (config->options.ECH) {
    auto c = std::make_shared<tls::ClientConfig>(*engine);
    if (Error e = config->options.ECH->ClientHandle(ctx, *c)) return e;
    engine = std::move(c);
  }
  auto c = tls::Client(ctx, conn, std::move(engine));
  if (!c.ok()) return c.error();
  return net::ConnPtr(*c);
}

// Prepares settings only and opens no connection. Name choice, pin and ECH follow the same steps
// as TLSClientHandshake.
Result<std::shared_ptr<const ClientConfig>> QUICClientConfig(const ContextPtr& ctx,
                                                             const TLSClientConfigPtr& config,
                                                             std::string_view server_name) {
  if (config->options.Reality) return Error::New("tls: REALITY does not run over QUIC");
  std::string name = server_name.empty() ? config->options.ServerName : std::string(server_name);
  if (name.empty() && !config->options.InsecureSkipVerify && !config->pinned)
    return Error::New(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  // EngineConfig returns a pointer to const, so its result is copied once more to allow the
  // changes below.
  auto c = std::make_shared<tls::ClientConfig>(*EngineConfig(*config, name));
  c->hello = tls::PlainHello();  // QUIC sends the plain hello
  if (name.empty()) c->insecure_skip_verify = true;
  if (config->options.ECH) {
    if (Error e = config->options.ECH->ClientHandle(ctx, *c)) return e;
  }
  return std::shared_ptr<const ClientConfig>(std::move(c));
}

// Unlike QUICClientConfig, this keeps the configured hello and returns a config that is not const.
// The caller's changes to plain fields stay in this copy, but the session cache is still the one
// shared by the whole configuration.
Result<std::shared_ptr<ClientConfig>> EngineClientConfig(const ContextPtr& ctx,
                                                         const TLSClientConfigPtr& config,
                                                         std::string_view server_name) {
  if (config->options.Reality) return Error::New("tls: REALITY drives its own handshake");
  std::string name = server_name.empty() ? config->options.ServerName : std::string(server_name);
  if (name.empty() && !config->options.InsecureSkipVerify && !config->pinned)
    return Error::New(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  auto c = std::make_shared<tls::ClientConfig>(*EngineConfig(*config, name));
  if (name.empty()) c->insecure_skip_verify = true;
  if (config->options.ECH) {
    if (Error e = config->options.ECH->ClientHandle(ctx, *c)) return e;
  }
  return c;
}

// The cast looks at the outermost object only: a TLS connection wrapped in another Conn type
// yields an empty string, so ask before wrapping it.
std::string NegotiatedProtocol(const net::Conn& conn) {
  if (auto* t = dynamic_cast<const tls::Conn*>(&conn)) return t->State().alpn;
  return {};
}

}  // namespace torvane::tls
