/*
 * Turns a listener's TLS settings into a handshake object and runs the handshakes, with a separate
 * client-side handshake at hand. BuildServerTLS chooses between REALITY, a certificate-backed
 * object and a null pointer. On the certificate path BuildConfig fills a ServerConfig that is
 * const from then on, and ServerTLSImpl keeps the current one behind a mutex. Handshakes take a
 * snapshot of that pointer, while file watchers call Reload to swap in a new one.
 */
#include "core/listener/local/tls.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/common/runtime/context.h"
#include "core/component/ech/keys.h"
#include "core/component/resource/watcher.h"
#include "core/component/tls/conn.h"
#include "core/constant/path.h"
#include "core/listener/reality/reality.h"
#include "core/log/log.h"

namespace torvane::listener::local {

namespace {

constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);

// PEM text as it is, or the contents of a file at a permitted path.
Result<std::string> PemOrFile(std::string_view text) {
  // The marker decides before any path is looked at, so inline PEM skips the path checks and all
  // other text is taken as a path.
  if (text.find("-----BEGIN") != std::string_view::npos) return std::string(text);
  const auto& paths = constant::Path();
  std::string path = paths.Resolve(text);
  // The check is made on the resolved path, so a relative name is judged by where it ends up.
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

// The BIO reads the string's bytes in place without copying them, so the string must outlive it.
// LoadKeyPair meets this by declaring its PEM results before the BIOs.
BioPtr MemBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Given a null output pointer, i2d_X509 allocates the buffer itself, which is why it is copied out
// and then released with OPENSSL_free. A failed encoding gives an empty result.
tls::Bytes DerOf(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return {};
  tls::Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The chain (leaf first) and the leaf's key, checked to belong together.
Error LoadKeyPair(tls::ServerConfig& cfg, const std::string& cert_text,
                  const std::string& key_text) {
  auto cert_pem = PemOrFile(cert_text);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = PemOrFile(key_text);
  if (!key_pem.ok()) return key_pem.error();
  BioPtr cb = MemBio(*cert_pem);
  tls::X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Error::New("tls: failed to find any PEM data in certificate input");
  cfg.chain.clear();
  cfg.chain.push_back(DerOf(leaf.get()));
  // Each read goes on from where the BIO stopped, so a leaf followed by two intermediates gives a
  // chain of three.
  while (tls::X509Ptr extra{PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)})
    cfg.chain.push_back(DerOf(extra.get()));
  BioPtr kb = MemBio(*key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!key) return Error::New("tls: failed to find any PEM data in key input");
  // The config takes ownership before the match check, so the key is also freed when that check
  // returns an error.
  cfg.key.reset(key, EVP_PKEY_free);
  if (X509_check_private_key(leaf.get(), key) != 1)
    return Error::New("tls: private key does not match public key");
  return Error();
}

// Names must match exactly. Other text falls through to None, which the callers raise to
// RequireAndVerify when a client authority is set.
tls::ClientAuth ParseClientAuth(std::string_view t) {
  if (t == "request") return tls::ClientAuth::Request;
  if (t == "require-any") return tls::ClientAuth::RequireAny;
  if (t == "verify-if-given") return tls::ClientAuth::VerifyIfGiven;
  if (t == "require-and-verify") return tls::ClientAuth::RequireAndVerify;
  return tls::ClientAuth::None;
}

using ConfigPtr = std::shared_ptr<const tls::ServerConfig>;

// The server settings of one listener. A key pair given as files is watched: a change builds
// fresh settings that replace the current ones for later handshakes, and a file that does not
// load (half written, garbage) leaves the current pair in service.
class ServerTLSImpl final : public ServerTLS, public std::enable_shared_from_this<ServerTLSImpl> {
 public:
  ServerTLSImpl(ConfigPtr config, std::function<Result<ConfigPtr>()> rebuild)
      : config_(std::move(config)), rebuild_(std::move(rebuild)) {}

  void Watch(const std::vector<std::string>& files) {
    // The watchers belong to this object, so a strong pointer in their callback would be a cycle
    // that keeps it alive for good. weak_from_this needs an owning shared_ptr, hence a call after
    // construction and not work in the constructor.
    std::weak_ptr<ServerTLSImpl> weak = weak_from_this();
    for (const auto& f : files) {
      auto w = std::make_unique<component::resource::FileWatcher>(f, [weak] {
        if (auto self = weak.lock()) self->Reload();
      });
      if (Error e = w->Start()) {
        log::Warnln("[TLS] cannot watch %s for changes: %s", f, e);
        // A file that cannot be watched costs only its reloads; the listener still starts with the
        // pair already loaded.
        continue;
      }
      watchers_.push_back(std::move(w));
    }
  }

  void Reload() {
    // Files are read and parsed before the lock is taken, so handshakes do not wait for it. If
    // only one of the two files has been replaced yet, the key check fails here and the next
    // change event tries again.
    auto next = rebuild_();
    if (!next.ok()) {
      log::Warnln("[TLS] key pair reload failed, the current one stays: %s", next.error());
      return;
    }
    {
      std::lock_guard lk(mu_);
      config_ = *next;
    }
    log::Infoln("[TLS] key pair reloaded");
  }

  Result<net::ConnPtr> Handshake(net::ConnPtr conn) override {
    ConfigPtr config;
    {
      // Only the pointer is copied under the lock. Holding it through the handshake would let one
      // slow client block the others and Reload, and the copy keeps the old settings alive if a
      // reload replaces them midway.
      std::lock_guard lk(mu_);
      config = config_;
    }
    conn->SetDeadline(Now() + kHandshakeTimeout);
    auto tls = tls::Server(Background(), conn, std::move(config));
    // Without this the finished stream would keep the handshake's deadline and break about 10
    // seconds after it began.
    conn->SetDeadline(kNoDeadline);
    if (!tls.ok()) return tls.error();
    return net::ConnPtr(*tls);
  }

 private:
  std::mutex mu_;  // short sections only
  ConfigPtr config_;
  std::function<Result<ConfigPtr>()> rebuild_;
  // Declared last and so destroyed first, while the members that Reload uses still exist.
  std::vector<std::unique_ptr<component::resource::FileWatcher>> watchers_;
};

// REALITY in place of a certificate: the handshake either authenticates the client or relays it
// to the real site and fails.
class RealityServerTLS final : public ServerTLS {
 public:
  explicit RealityServerTLS(std::shared_ptr<reality::Builder> builder)
      : builder_(std::move(builder)) {}
  Result<net::ConnPtr> Handshake(net::ConnPtr conn) override { return builder_->Serve(conn); }

 private:
  std::shared_ptr<reality::Builder> builder_;
};

// Any failing step returns before the settings are handed out, which lets Reload keep the current
// ones. The ticket sealer comes from the caller so that rebuilds can share it.
Result<ConfigPtr> BuildConfig(const config::AuthServer& s, tls::ClientAuth mode,
                              std::shared_ptr<const tls::TicketSealer> tickets) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  if (Error e = LoadKeyPair(*cfg, s.Certificate, s.PrivateKey)) return e;
  cfg->client_auth = mode;
  cfg->session_tickets = tickets;
  cfg->next_protos = s.NextProtos;
  // ECH keys, inline or from a watched file of their own.
  if (Error e = ech::LoadECHKey(s.EchKey, *cfg)) return e;
  // In a mode that does not verify, ClientAuthCert is not read at all, so a bad path there gives
  // no error.
  if (tls::VerifiesClientCertificate(mode)) {
    auto pem = PemOrFile(s.ClientAuthCert);
    if (!pem.ok()) return pem.error();
    auto roots = tls::RootStore::FromPEM(*pem);
    if (!roots.ok()) return Error::New("failed to load client-auth-cert: no certificates found");
    cfg->client_roots = *roots;
  }
  return ConfigPtr(cfg);
}

}  // namespace

Result<std::shared_ptr<const tls::ServerConfig>> BuildServerConfig(const config::AuthServer& s) {
  tls::ClientAuth mode = ParseClientAuth(s.ClientAuthType);
  // An authority without a recognised type demands a verified certificate; an explicit type such
  // as "request" is left as it is.
  if (!s.ClientAuthCert.empty() && mode == tls::ClientAuth::None)
    mode = tls::ClientAuth::RequireAndVerify;
  return BuildConfig(s, mode, std::make_shared<const tls::TicketSealer>());
}

Result<net::ConnPtr> ClientHandshake(net::ConnPtr conn, const std::string& server_name,
                                     Duration timeout) {
  auto cfg = std::make_shared<tls::ClientConfig>();
  cfg->server_name = server_name;
  cfg->next_protos = {"http/1.1"};
  conn->SetDeadline(Now() + timeout);
  auto tls = tls::Client(Background(), conn, std::move(cfg));
  conn->SetDeadline(kNoDeadline);
  if (!tls.ok()) return tls.error();
  return net::ConnPtr(*tls);
}

Result<ServerTLSPtr> BuildServerTLS(const config::AuthServer& s) {
  bool has_cert = !s.Certificate.empty() && !s.PrivateKey.empty();
  tls::ClientAuth mode = ParseClientAuth(s.ClientAuthType);
  if (!s.ClientAuthCert.empty() && mode == tls::ClientAuth::None)
    mode = tls::ClientAuth::RequireAndVerify;
  if (!s.Reality.PrivateKey.empty()) {
    if (has_cert) return Error::New("certificate is unavailable in reality");
    // The mode was already raised above, so a client authority given without a type is refused
    // here too.
    if (mode != tls::ClientAuth::None) return Error::New("client-auth is unavailable in reality");
    auto builder = reality::Build(s.Reality);
    if (!builder.ok()) return builder.error();
    return ServerTLSPtr(std::make_shared<RealityServerTLS>(*builder));
  }
  if (!has_cert) return ServerTLSPtr();

  // One ticket key for the listener's life, kept over certificate reloads.
  auto tickets = std::make_shared<const tls::TicketSealer>();
  // The settings are captured by value because this function is stored for reloads and outlives
  // the reference passed in.
  auto build = [s, mode, tickets]() { return BuildConfig(s, mode, tickets); };
  // The first build runs at once, so a bad pair fails the listener's start instead of only being
  // logged.
  auto first = build();
  if (!first.ok()) return first.error();
  auto impl = std::make_shared<ServerTLSImpl>(*first, build);
  std::vector<std::string> files;
  // Uses the same marker as PemOrFile, so just the texts read from disk are watched: an inline
  // certificate with a key file gives one entry.
  for (const std::string* t : {&s.Certificate, &s.PrivateKey})
    if (t->find("-----BEGIN") == std::string::npos) files.push_back(constant::Path().Resolve(*t));
  impl->Watch(files);
  return ServerTLSPtr(impl);
}

}  // namespace torvane::listener::local
