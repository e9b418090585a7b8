/*
 * Checks the PEM loaders on files in temporary directories, then uses them in real TLS handshakes.
 * Keys and certificates are issued at run time by two test authorities, Pki() and OtherPki(), so
 * trust and mismatch cases need no stored fixtures. The handshake test joins both halves:
 * CertGateway demands a client certificate from Pki(), while CoreTlsHandshake loads the client's
 * files by the paths in TlsParams. Table cases state the expected result as a piece of the error
 * text, with an empty string meaning success.
 */
#include "sslvpn/auth/cert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstring>

#include "core/common/net/socket.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/server.h"
#include "core/component/tls/testpki_test.h"
#include "sslvpn/auth/auth.h"
#include "testing/bytes.h"
#include "testing/server.h"
#include "testing/temp_dir.h"

namespace torvane::sslvpn::auth::cert_test {
namespace {

using tls::testpki::Issued;
using tls::testpki::KeyType;
using tls::testpki::PKI;

// Created on first use and kept for the whole run. All callers must share this one authority: a
// certificate issued in one place is verified against the CA written out in another.
const PKI& Pki() {
  static const PKI* p = new PKI();
  return *p;
}
// A separate authority with its own key, for certificates that Pki() must not vouch for.
const PKI& OtherPki() {
  static const PKI* p = new PKI();
  return *p;
}

std::string EncryptedKeyPem() {
  EVP_PKEY* k = tls::testpki::NewKey(KeyType::ECDSA256);
  std::string pem = tls::testpki::Pem([&](BIO* b) {
    // With no key string and no callback, OpenSSL takes the last argument as a null-terminated
    // passphrase.
    PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("passphrase"));
  });
  EVP_PKEY_free(k);
  return pem;
}

// The key of a PEM text written again, encrypted with the passphrase (PKCS#8, or the
// traditional form with its "Proc-Type: 4,ENCRYPTED" header).
std::string Encrypted(const std::string& key_pem, const char* passphrase, bool traditional) {
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  // Expects an unencrypted key. Writing the same key again, not a new one, keeps it matching the
  // certificate issued with it.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  std::string pem = tls::testpki::Pem([&](BIO* b) {
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase));
    const int n = static_cast<int>(std::strlen(passphrase));
    // The two writers give different PEM headers, and both must be recognized as encrypted and
    // opened by the same passphrase.
    if (traditional)
      PEM_write_bio_PrivateKey_traditional(b, k, EVP_aes_128_cbc(), pass, n, nullptr, nullptr);
    else
      PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_128_cbc(), reinterpret_cast<char*>(pass), n,
                                    nullptr, nullptr);
  });
  EVP_PKEY_free(k);
  return pem;
}

// Three files hold one and the same key, as encrypted PKCS#8, in the encrypted traditional form
// and plain, so the outcome depends only on the encoding and the passphrase.
TEST(CertLogin, PassphraseProtectedKeys) {
  testing::TempDir dir("lantrel-pass");
  const Issued mine = Pki().Leaf(KeyType::ECDSA256, "DNS:alice");
  const std::string cert = dir.Write("cert.pem", mine.cert);
  const std::string pkcs8 = dir.Write("p8.pem", Encrypted(mine.key, "open sesame", false));
  const std::string trad = dir.Write("trad.pem", Encrypted(mine.key, "open sesame", true));
  const std::string plain = dir.Write("plain.pem", mine.key);
  struct Case {
    std::string key, passphrase, want;  // want: "" for success, else a piece of the error
    bool encrypted;
  } cases[] = {
      {pkcs8, "open sesame", "", true},
      {trad, "open sesame", "", true},
      {pkcs8, "", "is encrypted and no passphrase was given", true},
      {pkcs8, "wrong", "the passphrase does not open it", true},
      {trad, "wrong", "the passphrase does not open it", true},
      {plain, "unused", "", false},  // a plain key ignores a passphrase
  };
  for (const auto& c : cases) {
    // Needs no passphrase, and must give the same answer for a file whichever passphrase the case
    // tries afterwards.
    auto enc = KeyIsEncrypted(cert, c.key);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, c.encrypted) << c.key;
    auto r = LoadClientCertificate(cert, c.key, c.passphrase);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.key << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.key << " " << c.passphrase;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    // A wrong passphrase must not be echoed in the message. The empty one is left out because
    // find("") matches any text at position 0.
    if (!c.passphrase.empty())
      EXPECT_EQ(r.error().Text().find(c.passphrase), std::string::npos) << r.error().Text();
  }
  EXPECT_FALSE(KeyIsEncrypted(cert, dir / "missing.pem").ok());
}

// Every case passes no passphrase, so the encrypted key is refused outright. An empty key path
// means the key is looked for in the certificate's file: both.pem succeeds, while cert.pem alone
// ends in "no PEM private key".
TEST(CertLogin, LoadingTheClientCertificate) {
  testing::TempDir dir("lantrel-cert");
  const Issued mine = Pki().Leaf(KeyType::RSA, "DNS:alice");
  const Issued other = Pki().Leaf(KeyType::ECDSA256, "DNS:bob");
  const std::string cert = dir.Write("cert.pem", mine.cert);
  const std::string key = dir.Write("key.pem", mine.key);
  const std::string both = dir.Write("both.pem", mine.cert + mine.key);
  // A valid key, but issued for another certificate and of another type, so it parses and then
  // fails the match with the leaf.
  const std::string wrong_key = dir.Write("wrong.pem", other.key);
  const std::string encrypted = dir.Write("enc.pem", EncryptedKeyPem());
  const std::string junk = dir.Write("junk.pem", "not a certificate\n");
  const std::string missing = dir / "missing.pem";
  struct Case {
    std::string cert, key, want;  // want: "" for success, else a piece of the error
  } cases[] = {
      {cert, key, ""},
      {both, "", ""},  // the key in the certificate's file
      {missing, key, "client certificate " + missing + ": "},
      {cert, missing, "client key " + missing + ": "},
      {junk, key, "no PEM certificate"},
      {cert, junk, "no PEM private key"},
      {cert, "", "no PEM private key"},
      {cert, wrong_key, "does not match the certificate"},
      {cert, encrypted, "is encrypted"},
  };
  for (const auto& c : cases) {
    auto r = LoadClientCertificate(c.cert, c.key);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.cert << " " << c.key << ": " << r.error().Text();
      // Holds for both.pem too: its key block must not be counted as a certificate.
      EXPECT_EQ(r->chain.size(), 1u);
      EXPECT_TRUE(r->key);
    } else {
      ASSERT_FALSE(r.ok()) << c.cert << " " << c.key;
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
  }
  auto roots = LoadRootsWith(dir.Write("ca.pem", Pki().CAPem()));
  EXPECT_TRUE(roots.ok());
  // The CA loader also refuses a file without certificates, instead of quietly falling back to the
  // system roots alone.
  EXPECT_NE(LoadRootsWith(junk).error().Text().find("no PEM certificate"), std::string::npos);
  EXPECT_NE(LoadRootsWith(missing).error().Text().find("CA file " + missing), std::string::npos);
}

// A TLS server of the core's engine that asks for a client certificate signed by the test CA,
// answers "ok" once the handshake is done, and keeps the handshake's error.
class CertGateway {
 public:
  // The handler runs for each connection, and each case of the test below dials its own.
  CertGateway()
      : server_([this](net::ConnPtr raw) {
          auto cfg = std::make_shared<tls::ServerConfig>();
          const Issued leaf = Pki().Leaf(KeyType::ECDSA256, "DNS:vpn.test,IP:127.0.0.1");
          // The loader under test serves here as well, to get the server's own chain and key in
          // the form the TLS configuration takes.
          auto der = LoadClientCertificate(dir_.Write("srv.pem", leaf.cert),
                                           dir_.Write("srv.key", leaf.key));
          cfg->chain = der->chain;
          cfg->key = der->key;
          // Makes the server refuse both a client without a certificate and one whose certificate
          // does not chain to the Pki() CA.
          cfg->client_auth = tls::ClientAuth::RequireAndVerify;
          cfg->client_roots = *tls::RootStore::FromPEM(Pki().CAPem());
          // Bounds the handshake to 5 seconds, so a client that gives up halfway cannot hold the
          // handler for good.
          auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
          auto c = tls::Server(ctx, raw, cfg);
          cancel();
          if (c.ok()) (*c)->Write(testing::Bytes("ok"));
          uint8_t b[16];
          // Waits for the client to read "ok" and close; returning straight after the write could
          // drop the connection too early.
          if (c.ok()) (void)(*c)->Read(b);
        }) {}
  uint16_t Port() const { return server_.Port(); }
  testing::TempDir& Dir() { return dir_; }

 private:
  // Declared before server_ so that the directory exists by the time a handler writes the server's
  // files into it.
  testing::TempDir dir_{"lantrel-gw"};
  testing::Server server_;
};

// The client's and the server's checks are tested separately: the second and third cases are
// refused by the gateway, the last two by the client itself.
TEST(CertLogin, TheHandshakePresentsTheCertificateAndTrustsTheCAFile) {
  CertGateway gw;
  auto& dir = gw.Dir();
  const Issued mine = Pki().Leaf(KeyType::RSA, "DNS:alice");
  const Issued stranger = OtherPki().Leaf(KeyType::RSA, "DNS:alice");
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  const std::string other_ca = dir.Write("other.pem", OtherPki().CAPem());
  // Braced initializers are evaluated from left to right, so the first case writes c.pem and c.key
  // and the later cases can name them by path. Moving that case further down would leave them
  // without their files.
  struct Case {
    std::string name;
    TlsParams params;
    std::string want;  // "" for a working channel, else a piece of the error
  } cases[] = {
      {"certificate and CA",
       {"127.0.0.1", false, dir.Write("c.pem", mine.cert), dir.Write("c.key", mine.key), ca},
       ""},
      {"no client certificate", {"127.0.0.1", false, "", "", ca}, "certificate required"},
      {"a certificate of another CA",
       {"127.0.0.1", false, dir.Write("s.pem", stranger.cert), dir.Write("s.key", stranger.key),
        ca},
       "bad certificate"},
      {"the gateway from an unknown CA",
       {"127.0.0.1", false, dir / "c.pem", dir / "c.key", other_ca},
       "tls: failed to verify certificate"},  // both test CAs share a name: a signature failure
      {"the gateway for another name",
       {"vpn.other", false, dir / "c.pem", dir / "c.key", ca},
       "not vpn.other"},
  };
  for (const auto& c : cases) {
    auto raw = net::Dial(Background(), "tcp4", "127.0.0.1:" + std::to_string(gw.Port()));
    ASSERT_TRUE(raw.ok());
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto conn = CoreTlsHandshake()(ctx, *raw, c.params);
    cancel();
    // TLS 1.3 finishes the client's side before the server has looked at the certificate: the
    // refusal arrives with the first read.
    Error err = conn.ok() ? Error() : conn.error();
    std::string got;
    if (conn.ok()) {
      (*conn)->SetReadDeadline(After(std::chrono::seconds(5)));
      uint8_t b[2];
      while (got.size() < 2) {
        // Asks only for what is still missing: after a lone "o" the next read takes at most one
        // byte, which also keeps it inside the two-byte buffer.
        auto r = (*conn)->Read({b, 2 - got.size()});
        // The bytes are taken before the error is looked at, since one read can return both.
        got.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) {
          err = r.err;
          break;
        }
      }
      (*conn)->Close();
    }
    (*raw)->Close();
    // A good case needs both no error and the "ok", which proves that data flows after the
    // handshake. For a refusal the error may come from the handshake or from the read, and err
    // holds whichever it was.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(got, "ok") << c.name;
    } else {
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
    }
  }
}

}  // namespace
}  // namespace torvane::sslvpn::auth::cert_test
