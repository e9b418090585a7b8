// The local listeners' TLS against Debian's TLS clients: curl over every client-certificate
// policy (no certificate, one from the trusted authority, one from a stranger), openssl s_client
// and gnutls-cli at TLS 1.3 and 1.2, RSA and ECDSA keys; bssl-tool's client with Encrypted
// Client Hello against a listener with "ech-key".
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/local/tls.h"
#include "testing/command.h"
#include "testing/ech_key.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::listener::local::tls_peers_test {
namespace {

using tls::testpki::KeyType;

// A listener on loopback whose TLS streams answer one HTTP request with "served".
class TLSSite {
 public:
  // Port 0 lets the system pick a free port. The accept loop and the connection threads hold their
  // own copies of the listener and the TLS object and never refer to the site, since the detached
  // ones may outlive it.
  explicit TLSSite(const config::AuthServer& s) {
    auto tls = BuildServerTLS(s);
    EXPECT_TRUE(tls.ok()) << tls.error().Text();
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    loop_ = std::thread([ln = ln_, t = tls.ok() ? *tls : nullptr] {
      for (;;) {
        auto c = ln->Accept();
        // Accept failing is the loop's only way out, and closing the listener brings it about.
        if (!c.ok()) return;
        std::thread([raw = *c, t] {
          auto conn = t->Handshake(raw);
          // A refused client gets no answer, which is how the tests tell a rejected handshake from
          // an accepted one.
          if (conn.ok()) {
            uint8_t buf[4096];
            std::string head;
            // The request head may arrive in several pieces, so reading goes on until the blank
            // line. Bytes are appended before the error is looked at, so data that comes together
            // with an error still counts.
            while (head.find("\r\n\r\n") == std::string::npos) {
              auto r = (*conn)->Read(buf);
              head.append(reinterpret_cast<char*>(buf), r.n);
              if (r.err) break;
            }
            // The length of 6 is that of "served" and must change with it.
            static const std::string kAnswer =
                "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nserved";
            (*conn)->Write(
                std::span(reinterpret_cast<const uint8_t*>(kAnswer.data()), kAnswer.size()));
            (*conn)->Close();
          }
          raw->Close();
        }).detach();
      }
    });
  }
  // The listener has to be closed before the join, or the loop would stay blocked in Accept and
  // the join would not return.
  ~TLSSite() {
    ln_->Close();
    loop_.join();
  }
  std::string Port() const { return std::to_string(ln_->Address().AddrPort().Port()); }

 private:
  net::ListenerPtr ln_;
  std::thread loop_;
};

// Two authorities are in play: pki_ signs the server's certificate and the trusted client's, while
// other_ signs the stranger's, which the listener has no reason to accept when it verifies.
class ListenerTLSPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("curl")) TORVANE_SKIP_WITHOUT_PEER() << "curl missing";
    ca_ = dir_.Write("ca.pem", pki_.CAPem());
    auto trusted = pki_.Leaf(KeyType::ECDSA256);
    trusted_cert_ = dir_.Write("trusted.pem", trusted.cert);
    trusted_key_ = dir_.Write("trusted.key", trusted.key);
    auto stranger = other_.Leaf(KeyType::ECDSA256);
    stranger_cert_ = dir_.Write("stranger.pem", stranger.cert);
    stranger_key_ = dir_.Write("stranger.key", stranger.key);
  }
  // The pair is passed as PEM text, so neither path checks nor file watchers take part in these
  // tests.
  config::AuthServer Settings(KeyType key) {
    auto leaf = pki_.Leaf(key);
    config::AuthServer s;
    s.Certificate = leaf.cert;
    s.PrivateKey = leaf.key;
    return s;
  }
  // What curl reads from the site, given its client-certificate arguments.
  std::string Curl(const TLSSite& site, const std::string& cert_args) {
    // Error output is merged into the result, so a failed request gives curl's message instead of
    // an empty string, and the time limit keeps a stuck handshake from hanging the test.
    return testing::RunOutput("curl -sS --max-time 10 --cacert " + ca_ + " " + cert_args +
                              " https://localhost:" + site.Port() + "/ 2>&1");
  }

  testing::TempDir dir_{"listener-tls"};
  tls::testpki::PKI pki_, other_;
  std::string ca_, trusted_cert_, trusted_key_, stranger_cert_, stranger_key_;
};

TEST_F(ListenerTLSPeers, ClientCertificatePolicies) {
  enum Sent { None, Trusted, Stranger };
  // One row is a policy, whether the listener is given pki_ as client authority, what curl
  // presents, and whether the body should come back.
  struct Case {
    std::string type;
    bool with_authority;
    Sent sent;
    bool served;
  } cases[] = {
      {"", false, None, true},
      {"", false, Stranger, true},     // not asked: curl sends nothing
      {"REQUEST", false, None, true},  // names are exact: no certificate is asked
      {"request", false, None, true},
      {"request", false, Stranger, true},
      {"require-any", false, None, false},
      {"require-any", false, Stranger, true},
      {"verify-if-given", true, None, true},
      {"verify-if-given", true, Trusted, true},
      {"verify-if-given", true, Stranger, false},
      {"require-and-verify", true, None, false},
      {"require-and-verify", true, Trusted, true},
      {"require-and-verify", true, Stranger, false},
      {"", true, None, false},  // an authority alone means require-and-verify
      {"", true, Trusted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.with_authority ? " +ca" : "") + " sent " + std::to_string(c.sent));
    auto s = Settings(KeyType::ECDSA256);
    s.ClientAuthType = c.type;
    if (c.with_authority) s.ClientAuthCert = pki_.CAPem();
    TLSSite site(s);
    std::string args;
    if (c.sent == Trusted) args = "--cert " + trusted_cert_ + " --key " + trusted_key_;
    if (c.sent == Stranger) args = "--cert " + stranger_cert_ + " --key " + stranger_key_;
    const std::string got = Curl(site, args);
    // The whole output must equal the body, so any curl error counts as not served. Judging by the
    // body matters at TLS 1.3, where a client can finish its side of the handshake before the
    // server refuses its certificate.
    EXPECT_EQ(got == "served", c.served) << got;
  }
}

TEST_F(ListenerTLSPeers, OpenSSLAndGnuTLSClientsAtBothVersions) {
  struct Case {
    // With -quiet, s_client does not quit when its input ends, so it stays for the answer;
    // -verify_return_error makes a bad server certificate fatal. The gnutls-cli priority string
    // drops all versions and adds back 1.2 alone.
    std::string program, command;
  } cases[] = {
      {"openssl", "openssl s_client -tls1_3 -quiet -verify_return_error -CAfile @ROOTS"},
      {"openssl", "openssl s_client -tls1_2 -quiet -verify_return_error -CAfile @ROOTS"},
      {"gnutls-cli", "gnutls-cli --x509cafile @ROOTS"},
      {"gnutls-cli", "gnutls-cli --priority NORMAL:-VERS-ALL:+VERS-TLS1.2 --x509cafile @ROOTS"},
  };
  for (KeyType key : {KeyType::ECDSA256, KeyType::RSA}) {
    TLSSite site(Settings(key));
    for (const auto& c : cases) {
      // A missing program leaves out its own rows only; the other client is still tested.
      if (!testing::HaveProgram(c.program)) continue;
      SCOPED_TRACE(c.command);
      std::string cmd = c.command;
      // The 6 is the length of the "@ROOTS" placeholder.
      cmd.replace(cmd.find("@ROOTS"), 6, ca_);
      const bool openssl = c.program == "openssl";
      cmd += openssl ? " -connect localhost:" + site.Port() : " -p " + site.Port() + " localhost";
      // The doubled backslashes leave the escapes for the shell's printf to turn into line ends.
      const std::string got = testing::RunOutput(
          "printf 'GET / HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n' | timeout 10 " + cmd + " 2>&1");
      // These clients print headers and session details as well, so the body is searched for and
      // not compared whole.
      EXPECT_NE(got.find("served"), std::string::npos) << got;
    }
  }
}

TEST_F(ListenerTLSPeers, ECHKeyWithBsslClient) {
  if (!testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  const testing::EchKey ech =
      testing::MakeEchKey(dir_, "ech", "localhost", 3, "-max-name-length 16");
  ASSERT_TRUE(ech.ok);
  const std::string& list = ech.list;
  const std::string& pem = ech.pem;

  auto s = Settings(KeyType::ECDSA256);
  s.EchKey = "not a key";
  // Text that is no key is also tried as a path, and the message carries both failures. Only its
  // start is compared, as the path error that follows can vary.
  EXPECT_EQ(
      BuildServerTLS(s).error().Text().rfind(
          "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ", 0),
      0u);
  s.EchKey = pem;
  TLSSite site(s);
  const std::string got = testing::RunOutput(
      "printf 'GET / HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n' | timeout 10 bssl-tool client "
      "-connect 127.0.0.1:" +
      site.Port() + " -root-certs " + ca_ + " -server-name localhost -ech-config-list " + list +
      " 2>&1");
  // Both checks are needed: the first shows that the server accepted the encrypted hello, the
  // second that the connection then carried a request and its answer.
  EXPECT_NE(got.find("Encrypted ClientHello: yes"), std::string::npos) << got;
  EXPECT_NE(got.find("served"), std::string::npos) << got;
}

}  // namespace
}  // namespace torvane::listener::local::tls_peers_test
