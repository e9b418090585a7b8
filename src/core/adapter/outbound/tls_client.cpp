/*
 * Runs client-side TLS over an already open net::Conn, with OpenSSL reading and writing memory
 * buffers rather than the socket. NewTLSClientConfig comes first and turns options into a shared
 * SSL_CTX plus an optional pinned digest; TLSClientHandshake then builds one SSL per connection
 * from it, completes the handshake and the pinned check, and returns a TLSConn as an ordinary
 * net::Conn. From there, written plaintext leaves as records through wbio_ and the raw connection,
 * while received bytes enter through rbio_ and come out of Read. NegotiatedProtocol can be asked
 * of the returned connection afterwards.
 */
#include "core/adapter/outbound/tls_client.h"

#include "core/component/ca/ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/common/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/constant/path.h"
#include "core/common/sync.h"

namespace torvane::adapter::outbound {

namespace {

using Digest = std::array<uint8_t, 32>;

// The most recent OpenSSL failure as text (the error queue is cleared).
std::string OpenSSLError(std::string_view fallback) {
  // ERR_get_error takes the oldest queued entry, so the text names the first failure; the clear
  // below drops the rest, so that a later SSL_get_error does not pick them up.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

bool IsBrowserName(std::string_view s) {
  static constexpr std::string_view kNames[] = {"chrome", "firefox", "safari", "ios",    "android",
                                                "edge",   "360",     "qq",     "random", "randomized"};
  return std::find(std::begin(kNames), std::end(kNames), s) != std::end(kNames);
}

// Accepts 64 hex digits in either case, with colons anywhere and whitespace at the ends. The usual
// colon form has 95 characters: 64 digits and 31 colons, giving 32 bytes. Browser names are
// refused first, by exact lowercase match, to point the user to the other option.
Result<Digest> ParseFingerprint(std::string_view text) {
  if (IsBrowserName(text))
    return Error::New(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
        "`client-fingerprint`");
  std::string s;
  for (char c : text)
    if (c != ':') s.push_back(c);
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  // Empty or blank text leaves b at npos, so the substr is skipped; the empty result then fails
  // the length check below. Whitespace between digits is not removed and is reported as an invalid
  // byte.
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
    if (hi < 0) return Errorf("fingerprint string decode error: %w", Errorf("encoding/hex: invalid byte: U+%04X %q", static_cast<unsigned char>(s[i]), std::string(1, s[i])));
    // The first digit is checked before the length, so "abz" reports the invalid z, while "abc"
    // reports an odd length. A valid pair such as "AB" gives 10 * 16 + 11 = 171.
    if (i + 1 >= s.size()) return Errorf("fingerprint string decode error: %w", Error::New("encoding/hex: odd length hex string"));
    int lo = hexval(s[i + 1]);
    if (lo < 0) return Errorf("fingerprint string decode error: %w", Errorf("encoding/hex: invalid byte: U+%04X %q", static_cast<unsigned char>(s[i + 1]), std::string(1, s[i + 1])));
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (bytes.size() != 32) return Error::New("fingerprint string length error,need sha256 fingerprint");
  Digest d;
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

Digest DigestOf(X509* cert) {
  // SHA-256 yields exactly the 32 bytes that Digest holds, so the length written to n needs no
  // use.
  Digest d{};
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

struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key;
};

// Reads certificates until one fails to parse, then a single private key. The leaf must come first
// in the text, because the key is checked against chain[0]. Empty input fails with the "failed to
// find" errors.
Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair kp;
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  while (X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) kp.chain.emplace_back(x);
  BIO_free(cb);
  // The loop above ends on a failed read, which leaves an entry in OpenSSL's per-thread queue;
  // left there it could be mistaken for the cause of a later failure.
  ERR_clear_error();
  if (kp.chain.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  kp.key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  ERR_clear_error();
  if (!kp.key) return Error::New("tls: failed to find any PEM data in key input");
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
  // Both texts must be of the same kind: inline PEM for one and a path for the other fails here,
  // and then both are tried as paths. The final error carries the reasons from both attempts.
  auto inline_pair = ParseKeyPair(cert, key);
  if (inline_pair.ok()) return inline_pair;
  auto& paths = constant::Path();
  const std::string cert_path = paths.Resolve(cert), key_path = paths.Resolve(key);
  Error path_err;
  if (!paths.IsSafePath(cert_path)) {
    path_err = paths.ErrNotSafePath(cert_path);
  } else if (!paths.IsSafePath(key_path)) {
    path_err = paths.ErrNotSafePath(key_path);
  } else {
    auto c = ReadFile(cert_path);
    // The key file is opened only if the certificate was read; otherwise the certificate's error
    // is passed along, so one check of k covers both.
    auto k = c.ok() ? ReadFile(key_path) : Result<std::string>(c.error());
    if (!k.ok()) {
      path_err = k.error();
    } else {
      auto from_files = ParseKeyPair(*c, *k);
      if (from_files.ok()) return from_files;
      path_err = from_files.error();
    }
  }
  return Errorf("parse certificate failed, maybe format error:%s, or path error: %s", inline_pair.error(), path_err);
}

}  // namespace

// Owns the SSL_CTX and the settings shared by the connections made from it. Having the destructor
// free ctx lets NewTLSClientConfig return early on an error without cleanup of its own.
class TLSClientConfig {
 public:
  ~TLSClientConfig() {
    if (ctx) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  TLSClientOptions options;
  // When set, OpenSSL's own chain verification is off and VerifyPinned decides after the
  // handshake, even if InsecureSkipVerify is also set.
  std::optional<Digest> pinned;
};

namespace {

// The TLS connection. OpenSSL runs over two memory buffers so that no lock is held while the
// raw connection blocks: a read takes the TLS state's lock only to feed received bytes in and to
// take plaintext out, and every record produced (by writes or by the reader's replies) is sent
// under the write lock in the order it was produced. A reader never waits for that lock: when a
// writer holds it (perhaps blocked on a full socket), the reader's records stay queued and the
// writer sends them before it returns.
class TLSConn final : public net::Conn {
 public:
  TLSConn(net::ConnPtr raw, SSL* ssl, BIO* rbio, BIO* wbio, TLSClientConfigPtr config)
      : raw_(std::move(raw)), ssl_(ssl), rbio_(rbio), wbio_(wbio), config_(std::move(config)) {}
  ~TLSConn() override { SSL_free(ssl_); }  // frees both memory buffers

  // Drives the handshake; the caller bounds it with a context on the raw connection.
  Error Handshake() {
    for (;;) {
      int r;
      int code;
      {
        std::lock_guard lk(ssl_mu_);
        r = SSL_do_handshake(ssl_);
        code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      // Flush before looking at the result: the client's last handshake message is still in wbio_
      // when r is 1, and a failed handshake may have left an alert there for the server.
      if (Error e = Flush()) return e;
      if (r == 1) return Error();
      if (code == SSL_ERROR_WANT_READ) {
        // A stream that ends mid-handshake becomes UnexpectedEOF, so callers do not take it for a
        // normal end.
        if (Error e = Fill()) return Is(e, errors::EOF_) ? Errorf("tls: handshake: %w", errors::UnexpectedEOF) : e;
        continue;
      }
      if (code == SSL_ERROR_SSL) {
        // A rejected certificate also surfaces as a generic SSL error; the stored verify result
        // gives the precise reason, such as an expired certificate.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK)
          return Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
      }
      return Errorf("tls: handshake failed: %s", OpenSSLError("unknown error"));
    }
  }

  net::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard rlk(read_mu_);
    if (p.empty()) return {};
    for (;;) {
      size_t n = 0;
      int code;
      bool pending;
      {
        std::lock_guard lk(ssl_mu_);
        // Try OpenSSL before the socket: one Fill may bring in several records, and plaintext left
        // over from an earlier call can be returned without waiting for the network.
        int r = SSL_read_ex(ssl_, p.data(), p.size(), &n);
        code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        pending = BIO_ctrl_pending(wbio_) > 0;
      }
      // Reading can itself produce records, for example the reply to a TLS 1.3 key update. They
      // are sent now, since the next Fill may block for a long time.
      if (pending) FlushFromReader();
      if (code == SSL_ERROR_NONE) return {n, Error()};
      // The peer's close_notify is the orderly end of its stream.
      if (code == SSL_ERROR_ZERO_RETURN) return {0, errors::EOF_};
      if (code == SSL_ERROR_WANT_READ) {
        if (Error e = Fill()) return {0, e};
        continue;
      }
      return {0, Errorf("tls: %s", OpenSSLError("read failed"))};
    }
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    net::IoResult r = WriteLocked(p);
    if (flush_wanted_.load()) FlushFromReader();  // records a reader queued meanwhile
    return r;
  }

  Error Close() override {
    // A best-effort close_notify; a writer blocked on the raw connection must not hold it up.
    if (write_mu_.try_lock()) {
      std::vector<uint8_t> out;
      {
        std::lock_guard lk(ssl_mu_);
        // After CloseWrite the close_notify has already gone out, and a second SSL_shutdown would
        // try to read the peer's instead.
        if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) SSL_shutdown(ssl_);
        ERR_clear_error();
        out = TakeOutput();
      }
      if (!out.empty()) {
        // Bounds the farewell to half a second, so a full socket cannot stall Close.
        raw_->SetWriteDeadline(After(milliseconds(500)));
        raw_->Write(out);
      }
      write_mu_.unlock();
    }
    return raw_->Close();
  }

  bool CanCloseWrite() const override { return true; }
  // Sends close_notify: the server reads the end of the stream, reads here go on.
  Error CloseWrite() override {
    Error err;
    {
      std::lock_guard wlk(write_mu_);
      std::vector<uint8_t> out;
      {
        std::lock_guard lk(ssl_mu_);
        SSL_shutdown(ssl_);
        ERR_clear_error();
        out = TakeOutput();
      }
      if (!out.empty()) err = raw_->Write(out).err;
    }
    // A reader that found write_mu_ taken during the send above has left its records queued; pick
    // them up after the lock is released, as Write does.
    if (flush_wanted_.load()) FlushFromReader();
    return err;
  }

  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  // Deadlines act on the raw connection, where the blocking happens; the TLS layer has no timer of
  // its own.
  Error SetDeadline(TimePoint t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }

  std::string Alpn() const {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    std::lock_guard lk(ssl_mu_);
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    return proto ? std::string(reinterpret_cast<const char*>(proto), len) : std::string();
  }

  // The peer's chain, leaf first (new references).
  std::vector<X509Ptr> PeerChain() const {
    std::vector<X509Ptr> out;
    std::lock_guard lk(ssl_mu_);
    if (STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl_)) {
      for (int i = 0; i < sk_X509_num(sk); ++i) {
        X509* x = sk_X509_value(sk, i);
        // OpenSSL keeps ownership of the chain it returns, so each entry needs its own reference
        // before X509Ptr may free it.
        X509_up_ref(x);
        out.emplace_back(x);
      }
    }
    return out;
  }

 private:
  // Under ssl_mu_: everything the TLS state has produced for the wire.
  std::vector<uint8_t> TakeOutput() {
    std::vector<uint8_t> out(BIO_ctrl_pending(wbio_));
    if (!out.empty()) {
      int n = BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
  }

  net::IoResult WriteLocked(std::span<const uint8_t> p) {
    // write_mu_ is taken before ssl_mu_ and held until the send ends. Releasing it between
    // encrypting and sending would let another task's later records overtake these, and the peer
    // would reject them as out of sequence.
    std::lock_guard wlk(write_mu_);
    size_t n = 0;
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(ssl_mu_);
      // An empty write skips encryption but still sends whatever is queued. The memory buffer
      // grows as needed, so a successful call takes all of p.
      if (!p.empty() && SSL_write_ex(ssl_, p.data(), p.size(), &n) != 1)
        return {0, Errorf("tls: %s", OpenSSLError("write failed"))};
      out = TakeOutput();
    }
    if (!out.empty()) {
      auto w = raw_->Write(out);
      if (w.err) return {0, w.err};
    }
    return {n, Error()};
  }

  // Sends the queued records unless a writer holds the lock; that writer then sends them before
  // it returns (flush_wanted_ tells it to look once more).
  void FlushFromReader() {
    for (;;) {
      // The flag is raised before trying the lock. If the holder has yet to check it, it will see
      // it after unlocking; if it has already unlocked, try_lock succeeds here. The reverse order
      // could leave records unsent.
      flush_wanted_.store(true);
      if (!write_mu_.try_lock()) return;
      // Cleared before the output is taken, so records queued after that point raise it again and
      // cause another round.
      flush_wanted_.store(false);
      std::vector<uint8_t> out;
      {
        std::lock_guard lk(ssl_mu_);
        out = TakeOutput();
      }
      Error e = out.empty() ? Error() : raw_->Write(out).err;
      write_mu_.unlock();
      if (e || !flush_wanted_.load()) return;
    }
  }

  Error Flush() {
    std::lock_guard wlk(write_mu_);
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(ssl_mu_);
      out = TakeOutput();
    }
    if (out.empty()) return Error();
    return raw_->Write(out).err;
  }

  // One read of the raw connection into the TLS state (only the reading task calls it).
  Error Fill() {
    uint8_t chunk[16 * 1024 + 512];
    auto r = raw_->Read(chunk);
    // Received bytes win over an error reported with them. A partial record is fine: OpenSSL asks
    // for more and the caller's loop comes back here. Zero bytes without an error count as end of
    // stream.
    if (r.n > 0) {
      std::lock_guard lk(ssl_mu_);
      BIO_write(rbio_, chunk, static_cast<int>(r.n));
      return Error();
    }
    return r.err ? r.err : errors::EOF_;
  }

  net::ConnPtr raw_;
  SSL* ssl_;
  // Both buffers belong to ssl_ and are freed with it: rbio_ holds received ciphertext, wbio_
  // ciphertext waiting to be sent.
  BIO* rbio_;
  BIO* wbio_;
  TLSClientConfigPtr config_;
  // Guards ssl_ and both buffers. It is not held during raw I/O, and no path waits for write_mu_
  // while holding it; keep both true to avoid stalls and deadlock.
  mutable std::mutex ssl_mu_;
  Mutex read_mu_;  // held across socket reads: parks a waiting fiber
  Mutex write_mu_;  // held across socket writes: parks a waiting fiber
  std::atomic<bool> flush_wanted_{false};
};

bool IsIPLiteral(std::string_view s) { return net::IP::Parse(s).ok(); }

// The pinned-fingerprint check: the leaf itself, or a chain up to the pinned certificate.
Error VerifyPinned(const std::vector<X509Ptr>& chain, const Digest& pinned, const std::string& server_name) {
  for (size_t i = 0; i < chain.size(); ++i) {
    if (DigestOf(chain[i].get()) != pinned) continue;
    // A match on the leaf is settled by the digest alone; the server name and dates matter only
    // when the match is further up the chain.
    if (i == 0) return Error();
    X509_STORE* store = X509_STORE_new();
    // The pinned certificate is the sole trust anchor here, so the system roots play no part. With
    // a match at i = 2, entries 1 and 2 are offered as intermediates for the leaf.
    X509_STORE_add_cert(store, chain[i].get());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t j = 1; j <= i; ++j) sk_X509_push(untrusted, chain[j].get());
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(vctx, store, chain[0].get(), untrusted);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
    if (IsIPLiteral(server_name)) X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    else X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    int ok = X509_verify_cert(vctx);
    int verr = X509_STORE_CTX_get_error(vctx);
    X509_STORE_CTX_free(vctx);
    // Frees the list only; the certificates remain owned by chain.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    ERR_clear_error();
    if (ok == 1) return Error();
    return Errorf("x509: %s", X509_verify_cert_error_string(verr));
  }
  return Error::New("certificate fingerprints do not match");
}

}  // namespace

Result<TLSClientConfigPtr> NewTLSClientConfig(const TLSClientOptions& options) {
  auto config = std::make_shared<TLSClientConfig>();
  config->options = options;
  if (!options.Fingerprint.empty()) {
    auto d = ParseFingerprint(options.Fingerprint);
    if (!d.ok()) return d.error();
    config->pinned = *d;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Errorf("tls: %s", OpenSSLError("cannot create a TLS context"));
  config->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (!options.InsecureSkipVerify && !config->pinned) {
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!options.NextProtos.empty()) {
    std::string wire;
    for (const auto& p : options.NextProtos) {
      // ALPN puts a one-byte length before each name, hence the 1 to 255 range. "h2" and
      // "http/1.1" become 2, h2, 8, http/1.1: 12 bytes in all.
      if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  if (!options.Certificate.empty() || !options.PrivateKey.empty()) {
    auto kp = LoadKeyPair(options.Certificate, options.PrivateKey);
    if (!kp.ok()) return kp.error();
    SSL_CTX_use_certificate(ctx, kp->chain[0].get());
    for (size_t i = 1; i < kp->chain.size(); ++i) {
      // SSL_CTX_add_extra_chain_cert takes over the caller's reference, whereas
      // SSL_CTX_use_certificate adds its own. Without this extra reference, kp and the context
      // would both free the same certificate.
      X509_up_ref(kp->chain[i].get());
      SSL_CTX_add_extra_chain_cert(ctx, kp->chain[i].get());
    }
    if (SSL_CTX_use_PrivateKey(ctx, kp->key.get()) != 1)
      return Errorf("tls: %s", OpenSSLError("cannot use the private key"));
  }
  ERR_clear_error();
  return TLSClientConfigPtr(std::move(config));
}

Result<net::ConnPtr> TLSClientHandshake(const ContextPtr& ctx, const net::ConnPtr& conn,
                                        const TLSClientConfigPtr& config, std::string_view server_name) {
  TLSClientOptions opts = config->options;
  // A name given for this call overrides the configured one, in a local copy, so the shared config
  // stays unchanged.
  if (!server_name.empty()) opts.ServerName = std::string(server_name);
  if (opts.ServerName.empty() && !opts.InsecureSkipVerify && !config->pinned)
    return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  SSL* ssl = SSL_new(config->ctx);
  if (!ssl) return Errorf("tls: %s", OpenSSLError("cannot create a TLS session"));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // Ownership of both buffers passes to ssl; TLSConn keeps plain pointers to them.
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  const bool ip = IsIPLiteral(opts.ServerName);
  // SNI carries host names only, so an IP literal is not sent; it is matched against the
  // certificate's IP addresses instead.
  if (!opts.ServerName.empty() && !ip) SSL_set_tlsext_host_name(ssl, opts.ServerName.c_str());
  if (!opts.InsecureSkipVerify && !config->pinned) {
    // The system roots plus the configured custom roots, checked at the corrected time.
    ca::ApplyRoots(ssl);
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), opts.ServerName.c_str());
    else SSL_set1_host(ssl, opts.ServerName.c_str());
  }
  auto tls = std::make_shared<TLSConn>(conn, ssl, rbio, wbio, config);

  auto finish = net::SetupContextForConn(ctx, conn);
  Error err = tls->Handshake();
  // The peer's chain is available only once the handshake is done, so the pin is checked here,
  // before the connection reaches the caller and carries application data.
  if (!err && config->pinned) err = VerifyPinned(tls->PeerChain(), *config->pinned, opts.ServerName);
  // finish receives the address of err, so err must be tested after this call, not before. On
  // failure the TLSConn is dropped and frees the SSL.
  finish(&err);
  if (err) return err;
  return net::ConnPtr(tls);
}

std::string NegotiatedProtocol(const net::Conn& conn) {
  // The result is empty both when the connection is not itself a TLSConn and when the server
  // selected no protocol.
  if (auto* t = dynamic_cast<const TLSConn*>(&conn)) return t->Alpn();
  return {};
}

}  // namespace torvane::adapter::outbound
