#include "core/listener/local/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/common/net/wrapper.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/component/resource/watcher.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace torvane::listener::local {

namespace {

constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);

Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + (code ? std::string(": ") + buf : std::string()));
}

// PEM text as it is, or the contents of a file at a permitted path.
Result<std::string> PemOrFile(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) return std::string(text);
  const auto& paths = constant::Path();
  std::string path = paths.Resolve(text);
  if (!paths.AllowUnsafePath() && !paths.IsSafePath(path)) return paths.ErrNotSafePath(path);
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New("open " + path + ": no such file or directory");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr MemBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

Error LoadKeyPair(SSL_CTX* ctx, const std::string& cert_text, const std::string& key_text) {
  auto cert_pem = PemOrFile(cert_text);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = PemOrFile(key_text);
  if (!key_pem.ok()) return key_pem.error();
  BioPtr cb = MemBio(*cert_pem);
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!leaf) return SSLError("tls: failed to find any PEM data in certificate input");
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) return SSLError("tls: certificate");
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return SSLError("tls: certificate chain");
    }
  }
  ERR_clear_error();
  BioPtr kb = MemBio(*key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!key) return SSLError("tls: failed to find any PEM data in key input");
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return SSLError("tls: private key does not match public key");
  return Error();
}

Error LoadClientCAs(SSL_CTX* ctx, const std::string& text) {
  auto pem = PemOrFile(text);
  if (!pem.ok()) return pem.error();
  BioPtr b = MemBio(*pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int n = 0;
  while (X509* ca = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    ++n;
  }
  ERR_clear_error();
  if (n == 0) return Error::New("failed to load client-auth-cert: no certificates found");
  return Error();
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

ClientAuth ParseClientAuth(std::string_view t) {
  if (t == "request") return ClientAuth::Request;
  if (t == "require-any") return ClientAuth::RequireAny;
  if (t == "verify-if-given") return ClientAuth::VerifyIfGiven;
  if (t == "require-and-verify") return ClientAuth::RequireAndVerify;
  return ClientAuth::None;
}

// A TLS stream over a connection through memory BIOs: the SSL object is touched only under
// ssl_mu_, socket reads and writes happen outside it, so one task may read while another writes.
// write_mu_ keeps the records that reader and writer produce in order on the wire.
//
// A read never waits for a writer: records that reading produces (alerts, key update replies)
// stay in the output BIO when a writer holds write_mu_, and that writer sends them before it lets
// go (flush_wanted_ tells it to look once more). A writer blocked on a full socket therefore
// cannot stop the other direction's bytes from being read.
class TLSConn final : public net::ConnWrapper {
 public:
  TLSConn(net::ConnPtr inner, SSL* ssl, bool server) : ConnWrapper(std::move(inner)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  ~TLSConn() override { SSL_free(ssl_); }

  Error Handshake() {
    for (;;) {
      int rc, err;
      {
        std::lock_guard lk(ssl_mu_);
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (Error e = Flush()) return e;
      if (rc == 1) return Error();
      if (err != SSL_ERROR_WANT_READ) return SSLError("tls: handshake");
      if (Error e = Fill()) return e;
    }
  }

  net::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    IoLock rl(read_lock_);
    for (;;) {
      int rc, err;
      {
        std::lock_guard lk(ssl_mu_);
        rc = SSL_read(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), INT32_MAX)));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (Error e = FlushFromReader()) return {0, e};
      if (rc > 0) return {static_cast<size_t>(rc), Error()};
      if (err == SSL_ERROR_ZERO_RETURN) return {0, errors::EOF_};
      if (err != SSL_ERROR_WANT_READ) return {0, SSLError("tls: read")};
      if (Error e = Fill()) return {0, e};
    }
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    net::IoResult r;
    {
      IoLock wl(write_lock_);
      r = WriteRecords(p);
    }
    // Output that a reader left behind while this write held the lock.
    if (Error e = FlushFromReader(); e && !r.err) r.err = e;
    return r;
  }

  Error Close() override {
    if (write_lock_.TryAcquire()) {
      std::vector<uint8_t> out;
      {
        std::lock_guard lk(ssl_mu_);
        if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        out = TakeOutput();
      }
      if (!out.empty()) inner_->Write(out);
      write_lock_.Release();
    }
    return inner_->Close();
  }

  // Ends the sending side with close_notify, so that the peer reads a clean end of stream (a
  // shutdown of the socket below would reach it as a truncated stream); reads go on.
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    Error err;
    {
      IoLock wl(write_lock_);
      {
        std::lock_guard lk(ssl_mu_);
        SSL_shutdown(ssl_);
        ERR_clear_error();
      }
      err = SendQueued();
    }
    if (Error e = FlushFromReader(); e && !err) err = e;
    return err;
  }

  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  int SystemFd() const override { return -1; }

 private:
  std::vector<uint8_t> TakeOutput() {
    std::vector<uint8_t> out;
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return out;
    out.resize(pending);
    int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // Holds a semaphore of one for a scope; a task waiting for it parks like any blocked call.
  class IoLock {
   public:
    explicit IoLock(Semaphore& s) : s_(s) { s_.Acquire(Background()); }
    ~IoLock() { s_.Release(); }
    IoLock(const IoLock&) = delete;
    IoLock& operator=(const IoLock&) = delete;

   private:
    Semaphore& s_;
  };

  // Encrypts p into records and sends them, with any output queued before them; under write_lock_.
  net::IoResult WriteRecords(std::span<const uint8_t> p) {
    size_t done = 0;
    while (done < p.size()) {
      int chunk = static_cast<int>(std::min<size_t>(p.size() - done, 16384));
      int rc;
      std::vector<uint8_t> out;
      {
        std::lock_guard lk(ssl_mu_);
        rc = SSL_write(ssl_, p.data() + done, chunk);
        out = TakeOutput();
      }
      if (!out.empty()) {
        auto w = inner_->Write(out);
        if (w.err) return {done, w.err};
      }
      if (rc <= 0) return {done, SSLError("tls: write")};
      done += static_cast<size_t>(rc);
    }
    return {done, Error()};
  }

  // Sends the queued output, waiting for a writer to finish (the handshake, where no other task
  // uses the connection yet).
  Error Flush() {
    IoLock wl(write_lock_);
    return SendQueued();
  }

  // Sends the queued output unless a writer holds the lock, in which case that writer sends it
  // before it returns: a reader must never wait for a writer blocked on a full socket.
  Error FlushFromReader() {
    for (;;) {
      {
        std::lock_guard lk(ssl_mu_);
        if (BIO_ctrl_pending(wbio_) == 0 && !flush_wanted_.load()) return Error();
      }
      flush_wanted_.store(true);
      if (!write_lock_.TryAcquire()) return Error();  // the holder looks at flush_wanted_ after
      flush_wanted_.store(false);
      Error e = SendQueued();
      write_lock_.Release();
      if (e || !flush_wanted_.load()) return e;
    }
  }

  Error SendQueued() {
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(ssl_mu_);
      out = TakeOutput();
    }
    if (out.empty()) return Error();
    return inner_->Write(out).err;
  }

  Error Fill() {
    uint8_t buf[16384];
    auto r = inner_->Read(buf);
    if (r.n > 0) {
      std::lock_guard lk(ssl_mu_);
      BIO_write(rbio_, buf, static_cast<int>(r.n));
      return Error();
    }
    return r.err ? r.err : errors::EOF_;
  }

  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::mutex ssl_mu_;  // held only around calls into the SSL object, never across I/O
  Semaphore read_lock_{1}, write_lock_{1};
  std::atomic<bool> flush_wanted_{false};
};

using CtxPtr = std::shared_ptr<SSL_CTX>;

// The server context of one listener. A key pair given as files is watched: a change builds a
// fresh context that replaces the current one for later handshakes, and a file that does not
// load (half written, garbage) leaves the current pair in service.
class ServerTLSImpl final : public ServerTLS, public std::enable_shared_from_this<ServerTLSImpl> {
 public:
  ServerTLSImpl(CtxPtr ctx, std::function<Result<CtxPtr>()> rebuild)
      : ctx_(std::move(ctx)), rebuild_(std::move(rebuild)) {}

  void Watch(const std::vector<std::string>& files) {
    std::weak_ptr<ServerTLSImpl> weak = weak_from_this();
    for (const auto& f : files) {
      auto w = std::make_unique<component::resource::FileWatcher>(f, [weak] {
        if (auto self = weak.lock()) self->Reload();
      });
      if (Error e = w->Start()) {
        log::Warnln("[TLS] cannot watch %s for changes: %s", f, e);
        continue;
      }
      watchers_.push_back(std::move(w));
    }
  }

  void Reload() {
    auto next = rebuild_();
    if (!next.ok()) {
      log::Warnln("[TLS] key pair reload failed, the current one stays: %s", next.error());
      return;
    }
    {
      std::lock_guard lk(mu_);
      ctx_ = *next;
    }
    log::Infoln("[TLS] key pair reloaded");
  }

  Result<net::ConnPtr> Handshake(net::ConnPtr conn) override {
    CtxPtr ctx;
    {
      std::lock_guard lk(mu_);
      ctx = ctx_;
    }
    SSL* ssl = SSL_new(ctx.get());  // holds its own reference to the context
    if (!ssl) return SSLError("tls");
    auto tls = std::make_shared<TLSConn>(conn, ssl, true);
    conn->SetDeadline(Now() + kHandshakeTimeout);
    Error e = tls->Handshake();
    conn->SetDeadline(kNoDeadline);
    if (e) return e;
    return net::ConnPtr(tls);
  }

 private:
  std::mutex mu_;  // short sections only
  CtxPtr ctx_;
  std::function<Result<CtxPtr>()> rebuild_;
  std::vector<std::unique_ptr<component::resource::FileWatcher>> watchers_;
};

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn);
    return c;
  }();
  return ctx;
}

}  // namespace

Result<net::ConnPtr> ClientHandshake(net::ConnPtr conn, const std::string& server_name,
                                     Duration timeout) {
  SSL* ssl = SSL_new(ClientContext());
  if (!ssl) return SSLError("tls");
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (net::IP::Parse(server_name).ok()) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
  } else {
    SSL_set1_host(ssl, server_name.c_str());
  }
  auto tls = std::make_shared<TLSConn>(conn, ssl, false);
  conn->SetDeadline(Now() + timeout);
  Error e = tls->Handshake();
  conn->SetDeadline(kNoDeadline);
  if (e) return e;
  return net::ConnPtr(tls);
}

Result<ServerTLSPtr> BuildServerTLS(const config::AuthServer& s) {
  bool has_cert = !s.Certificate.empty() && !s.PrivateKey.empty();
  ClientAuth mode = ParseClientAuth(s.ClientAuthType);
  if (!s.ClientAuthCert.empty() && mode == ClientAuth::None) mode = ClientAuth::RequireAndVerify;
  if (!s.Reality.PrivateKey.empty()) {
    if (has_cert) return Error::New("certificate is unavailable in reality");
    if (mode != ClientAuth::None) return Error::New("client-auth is unavailable in reality");
    return Error::New("reality server is not available in this build");
  }
  if (!has_cert) return ServerTLSPtr();
  if (!s.EchKey.empty())
    return Error::New("ech-key: encrypted client hello is not available in this build");

  auto build = [s, mode]() -> Result<CtxPtr> {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return SSLError("tls");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (Error e = LoadKeyPair(ctx.get(), s.Certificate, s.PrivateKey)) return e;
    switch (mode) {
      case ClientAuth::None: break;
      case ClientAuth::Request:
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, AcceptAnyCertificate);
        break;
      case ClientAuth::RequireAny:
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           AcceptAnyCertificate);
        break;
      case ClientAuth::VerifyIfGiven:
        if (Error e = LoadClientCAs(ctx.get(), s.ClientAuthCert)) return e;
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        break;
      case ClientAuth::RequireAndVerify:
        if (Error e = LoadClientCAs(ctx.get(), s.ClientAuthCert)) return e;
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
    return ctx;
  };
  auto first = build();
  if (!first.ok()) return first.error();
  auto impl = std::make_shared<ServerTLSImpl>(*first, build);
  std::vector<std::string> files;
  for (const std::string* t : {&s.Certificate, &s.PrivateKey})
    if (t->find("-----BEGIN") == std::string::npos) files.push_back(constant::Path().Resolve(*t));
  impl->Watch(files);
  return ServerTLSPtr(impl);
}

}  // namespace torvane::listener::local
