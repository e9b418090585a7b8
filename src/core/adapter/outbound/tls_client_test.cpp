/*
 * Checks the outbound TLS client against OpenSSL servers on loopback, with certificates made in
 * memory. MakeCert builds a leaf or a CA, TLSServer presents it and runs a callback per
 * connection, and Connect takes a client through dial, configuration and handshake. The last two
 * tests go through a proxy's URL test instead, once with an HTTPS proxy and once with an HTTPS
 * target. A server's certificates are declared before it and its clients after it, so teardown
 * runs clients first.
 */
#include "core/adapter/outbound/tls_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/proxy.h"
#include "core/common/net/readfull.h"

namespace torvane::adapter::outbound::tls_client_test {
namespace {

using testing::Bytes;

// Owns both handles. A copy would free them twice, so a Cert is passed by unique_ptr or by
// reference.
struct Cert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Cert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // SHA-256 over the certificate's DER form. With colons_upper the 32 bytes become 64 digits and
  // 31 colons, 95 characters; without it, 64 lower-case digits.
  std::string Fingerprint(bool colons_upper) const {
    unsigned char d[32];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), d, &n);
    std::string out;
    char buf[4];
    for (unsigned i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof(buf), colons_upper ? "%02X" : "%02x", d[i]);
      if (colons_upper && i) out += ':';
      out += buf;
    }
    return out;
  }
};

// A certificate for "localhost", signed by issuer (self-signed when none).
std::unique_ptr<Cert> MakeCert(const char* cn, const Cert* issuer, bool ca) {
  auto c = std::make_unique<Cert>();
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  X509_set_version(c->cert, 2);
  static int serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), 3600);
  X509_set_pubkey(c->cert, c->key);
  X509_NAME* name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c->cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer->cert : c->cert, c->cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c->cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  // A CA must be marked as one and allowed to sign certificates, or chain verification refuses the
  // leaf below it. A leaf instead carries the subject alternative names that a client's server
  // name is matched against.
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would make it invalid.
  X509_sign(c->cert, issuer ? issuer->key : c->key, EVP_sha256());
  return c;
}

// A TLS server on loopback with the given chain; each connection runs `serve` over SSL.
class TLSServer {
 public:
  // The socket is listening and its port is known before the accept thread starts, so a client may
  // connect as soon as the constructor returns; until accept runs, the connection waits in the
  // backlog.
  TLSServer(const Cert& leaf, const Cert* ca, std::function<void(SSL*)> serve)
      : serve_(std::move(serve)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert);
    SSL_CTX_use_PrivateKey(ctx_, leaf.key);
    if (ca) {
      // SSL_CTX_add_extra_chain_cert takes over the reference it is given, while Cert still frees
      // its own, so a second one is needed. The leaf needs none: SSL_CTX_use_certificate counts
      // its own.
      X509_up_ref(ca->cert);
      SSL_CTX_add_extra_chain_cert(ctx_, ca->cert);
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 16);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        // Only the accept thread appends here, and the destructor walks the vector after joining
        // that thread, so threads_ needs no lock.
        threads_.emplace_back([this, c] {
          SSL* ssl = SSL_new(ctx_);
          SSL_set_fd(ssl, c);
          if (SSL_accept(ssl) == 1) serve_(ssl);
          SSL_shutdown(ssl);
          SSL_free(ssl);
          close(c);
        });
      }
    });
  }
  // The order matters: stop_ is set before accept is woken, the loop is joined before its threads
  // are walked, and the shared context is freed after the last session. Joining waits for running
  // serve_ calls, so a client left open can hold this up.
  ~TLSServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    auto c = net::Dial(Background(), "tcp", Address());  // wakes accept on every kernel
    loop_.join();
    for (auto& t : threads_) t.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }

 private:
  std::function<void(SSL*)> serve_;
  SSL_CTX* ctx_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::thread> threads_;
};

void EchoTLS(SSL* ssl) {
  char buf[16384];
  for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;)
    if (SSL_write(ssl, buf, n) <= 0) return;
}

// Errors from all three steps come back through one result, so tests can compare texts directly. A
// failed handshake closes the raw connection here.
Result<net::ConnPtr> Connect(const TLSServer& server, TLSClientOptions o) {
  auto raw = net::Dial(Background(), "tcp", server.Address());
  if (!raw.ok()) return raw.error();
  auto config = NewTLSClientConfig(o);
  if (!config.ok()) return config.error();
  auto c = TLSClientHandshake(Background(), *raw, *config);
  if (!c.ok()) (*raw)->Close();
  return c;
}

TEST(TLSClient, ConcurrentReadsAndWritesKeepTheStream) {
  auto leaf = MakeCert("localhost", nullptr, false);
  TLSServer server(*leaf, nullptr, EchoTLS);
  auto c =
      Connect(server, {.ServerName = "localhost", .InsecureSkipVerify = true, .NextProtos = {}});
  ASSERT_TRUE(c.ok()) << c.error().Text();

  // The pattern repeats every 23 bytes, which shares no factor with the 10000-byte writes or the
  // server's 16384-byte buffer, so a lost or repeated block shifts it and shows in the comparison.
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  // Writes run beside the reads because the echo server stops reading while its own writes block;
  // sending everything first could stall both sides. There are 105 writes, the last of 8576 bytes.
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size(); off += 10000)
      ASSERT_FALSE((*c)->Write(Bytes(std::string_view(sent).substr(off, 10000))).err);
  });
  std::string got(sent.size(), '\0');
  auto r = net::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread ends the process.
  writer.join();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(got == sent);

  ASSERT_FALSE((*c)->CloseWrite());  // close_notify: the server's echo loop ends
  uint8_t b[1];
  EXPECT_TRUE(Is((*c)->Read(b).err, errors::EOF_));
  (*c)->Close();
}

TEST(TLSClient, Verification) {
  auto leaf = MakeCert("localhost", nullptr, false);
  TLSServer server(*leaf, nullptr, EchoTLS);

  auto untrusted = Connect(server, {.ServerName = "localhost"});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().Text().starts_with("tls: failed to verify certificate: "))
      << untrusted.error().Text();

  auto pinned =
      Connect(server, {.ServerName = "other.name", .Fingerprint = leaf->Fingerprint(true) + "\n"});
  EXPECT_TRUE(pinned.ok()) << pinned.error().Text();  // a pinned leaf decides alone

  // Same name but another key and serial, hence another digest: the pin compares the certificate,
  // not the name.
  auto other = MakeCert("localhost", nullptr, false);
  auto wrong =
      Connect(server, {.ServerName = "localhost", .Fingerprint = other->Fingerprint(false)});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "certificate fingerprints do not match");

  EXPECT_EQ(Connect(server, {}).error().Text(),
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
}

// The client knows only the CA's digest, so the server sends the CA in its chain for the pin to
// match. Unlike a pinned leaf, a pinned issuer leaves the name check in force, and the same pin
// fails for "elsewhere.example".
TEST(TLSClient, PinnedIssuerVerifiesTheLeaf) {
  auto ca = MakeCert("Test Root", nullptr, true);
  auto leaf = MakeCert("localhost", ca.get(), false);
  TLSServer server(*leaf, ca.get(), EchoTLS);
  auto ok = Connect(server, {.ServerName = "localhost", .Fingerprint = ca->Fingerprint(false)});
  EXPECT_TRUE(ok.ok()) << ok.error().Text();
  auto wrong_name =
      Connect(server, {.ServerName = "elsewhere.example", .Fingerprint = ca->Fingerprint(false)});
  EXPECT_FALSE(wrong_name.ok());
}

TEST(TLSClient, OptionErrors) {
  // The 62 'a' characters are valid hex for 31 bytes, one short of a SHA-256 digest, so they reach
  // the length check; "zz" already fails at decoding.
  struct Case {
    TLSClientOptions options;
    const char* error;
  } cases[] = {
      {{.Fingerprint = "chrome"},
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
       "fingerprint, use "
       "`client-fingerprint`"},
      {{.Fingerprint = std::string(62, 'a')},
       "fingerprint string length error,need sha256 fingerprint"},
      {{.Fingerprint = "zz"}, nullptr},
      {{.Certificate = "not a pem", .PrivateKey = "/no/such/key.pem"}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = NewTLSClientConfig(c.options);
    ASSERT_FALSE(r.ok());
    if (c.error) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_TRUE(NewTLSClientConfig({.Fingerprint = "zz"})
                  .error()
                  .Text()
                  .starts_with("fingerprint string decode error: "));
  EXPECT_TRUE(NewTLSClientConfig({.Certificate = "x", .PrivateKey = "y"})
                  .error()
                  .Text()
                  .starts_with("parse certificate failed, maybe format error:"));
}

TEST(TLSClient, HttpAdapterOverTLSAndHttpsUrlTest) {
  auto leaf = MakeCert("localhost", nullptr, false);
  // Answers CONNECT with 200 and then HEAD requests with 204, all inside TLS.
  TLSServer server(*leaf, nullptr, [](SSL* ssl) {
    // Bytes wait here until a full request head is in, since reads need not line up with requests.
    // Two heads in one read are both answered by the inner loop; a partial one stays for the next
    // read.
    std::string pending;
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;) {
      pending.append(buf, n);
      for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;
           pending.erase(0, end + 4)) {
        std::string reply = pending.starts_with("CONNECT")
                                ? "HTTP/1.1 200 OK\r\n\r\n"
                                : "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    }
  });
  HttpOption o;
  o.Name = "https-node";
  o.Server = "127.0.0.1";
  o.Port = server.Port();
  o.TLS = true;
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  auto h = NewHttp(o);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  auto m = std::make_shared<constant::Metadata>();
  ASSERT_FALSE(m->SetRemoteAddress("example.com:443"));
  auto c = (*h)->DialContext(Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->Close();

  auto proxy = NewProxy(*h);
  auto d = proxy->URLTest(Background(), "http://example.com/generate_204", {});
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_TRUE(proxy->AliveForTestUrl("http://example.com/generate_204"));

  o.TLS = false;  // the same server reached without TLS: the handshake bytes are no HTTP reply
  EXPECT_FALSE((*NewHttp(o))->DialContext(Background(), m).ok());
}

// Dials the metadata's destination itself.
class LocalAdapter final : public Base {
 public:
  LocalAdapter() : Base(BaseOption{.Name = "local"}) {}
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& m) override {
    auto c = net::Dial(ctx, "tcp", m->RemoteAddress());
    if (!c.ok()) return c.error();
    return NewConn(*c, *this);
  }
};

// The TLS here belongs to the URL test itself, since LocalAdapter hands over a plain TCP
// connection. The server would answer 204 after a completed handshake, so skipping the certificate
// check would turn this failure into a success.
TEST(TLSClient, HttpsUrlTestsVerifyTheServer) {
  auto leaf = MakeCert("localhost", nullptr, false);
  TLSServer server(*leaf, nullptr, [](SSL* ssl) {
    char buf[4096];
    if (SSL_read(ssl, buf, sizeof(buf)) > 0) {
      const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
      SSL_write(ssl, reply, sizeof(reply) - 1);
    }
  });
  auto proxy = NewProxy(std::make_shared<LocalAdapter>());
  const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/";
  auto d = proxy->URLTest(Background(), url, {});
  ASSERT_FALSE(d.ok());  // a self-signed server is not trusted
  EXPECT_NE(d.error().Text().find("tls: failed to verify certificate"), std::string::npos)
      << d.error().Text();
  EXPECT_FALSE(proxy->AliveForTestUrl(url));
}

}  // namespace
}  // namespace torvane::adapter::outbound::tls_client_test
