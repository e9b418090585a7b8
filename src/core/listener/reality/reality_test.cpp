// The REALITY server: the settings' checks and texts; our REALITY client through our server to
// an echo; and clients that do not authenticate (a wrong short id, a plain curl) meeting the real
// site behind it, an openssl s_server, byte for byte.
#include "core/listener/reality/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "core/adapter/convert/base64.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/socket.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/http_peers_test.h"
#include "core/listener/inner/inner.h"
#include "core/listener/listener.h"
#include "core/listener/local/tls.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"

namespace torvane::listener::reality::reality_test {
namespace {

struct ServerKey {
  std::array<uint8_t, 32> priv{}, pub{};
  std::string text;  // the private key as the settings take it
};

ServerKey NewKey() {
  ServerKey k;
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(p, k.priv.data(), &n);
  EVP_PKEY_get_raw_public_key(p, k.pub.data(), &n);
  EVP_PKEY_free(p);
  unsigned char b64[64] = {0};
  EVP_EncodeBlock(b64, k.priv.data(), 32);
  k.text = convert::URLSafe(reinterpret_cast<char*>(b64));
  while (!k.text.empty() && k.text.back() == '=') k.text.pop_back();
  return k;
}

TEST(RealityBuild, SettingsTexts) {
  const ServerKey key = NewKey();
  struct Case {
    std::string private_key;
    std::vector<std::string> short_ids;
    std::string error;  // empty: builds
  } cases[] = {
      {key.text, {"", "ab", "0123456789abcdef"}, ""},
      {key.text + "=", {}, "decode private key: illegal base64 data at input byte 43"},
      {"AAAA", {}, "invalid private key"},
      {key.text,
       {"0123456789abcdef0"},
       "decode short_id[0] '0123456789abcdef0': "
       "encoding/hex: odd length hex string"},
      {key.text, {"0123456789abcdef01"}, "invalid short_id[0]: 0123456789abcdef01"},
      {key.text, {"ab", "zz"}, "decode short_id[1] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    config::RealityConfig rc;
    rc.PrivateKey = c.private_key;
    rc.ShortID = c.short_ids;
    auto b = Build(rc);
    if (c.error.empty()) {
      EXPECT_TRUE(b.ok()) << b.error().Text();
    } else {
      ASSERT_FALSE(b.ok()) << c.error;
      EXPECT_EQ(b.error().Text(), c.error);
    }
  }
  // The local listeners refuse a certificate or client authentication beside REALITY.
  config::AuthServer s;
  s.Reality.PrivateKey = key.text;
  s.Certificate = "cert.pem";
  s.PrivateKey = "key.pem";
  EXPECT_EQ(local::BuildServerTLS(s).error().Text(), "certificate is unavailable in reality");
  s.Certificate.clear();
  s.ClientAuthType = "request";
  EXPECT_EQ(local::BuildServerTLS(s).error().Text(), "client-auth is unavailable in reality");
}

// A REALITY server on loopback in front of an openssl s_server that plays the real site.
class RealityServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
    leaf_ = pki_.Leaf(tls::testpki::KeyType::ECDSA256, "DNS:site.test,DNS:localhost");
    const std::string cert = site_.Dir().Write("cert.pem", leaf_.cert);
    const std::string key = site_.Dir().Write("key.pem", leaf_.key);
    ASSERT_TRUE(site_.Start([&](uint16_t port) {
      return std::vector<std::string>{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
          "-cert",   cert,       "-key",    key,
          "-www",    "-quiet"};
    })) << site_.Output();
    config::RealityConfig rc;
    rc.Dest = "127.0.0.1:" + std::to_string(site_.Port());
    rc.PrivateKey = key_.text;
    rc.ShortID = {"0123abcd"};
    rc.ServerNames = {"site.test"};
    rc.MaxTimeDifference = 60'000'000;  // a minute
    auto b = Build(rc);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    (*b)->SetDestDialer(
        [](const std::string& address) { return net::Dial(Background(), "tcp", address); });
    ln_ = NewListener(*b, *net::Listen("tcp", "127.0.0.1:0"));
    // Authenticated clients get an echo.
    echo_ = std::thread([ln = ln_] {
      for (;;) {
        auto c = ln->Accept();
        if (!c.ok()) return;
        std::thread([c = *c] {
          uint8_t buf[4096];
          for (;;) {
            auto r = c->Read(buf);
            if (r.n) c->Write(std::span<const uint8_t>(buf, r.n));
            if (r.err) break;
          }
          c->Close();
        }).detach();
      }
    });
  }
  void TearDown() override {
    if (ln_) ln_->Close();
    if (echo_.joinable()) echo_.join();
  }
  std::string Port() const { return std::to_string(ln_->Address().AddrPort().Port()); }

  Result<std::shared_ptr<tls::Conn>> Connect(std::array<uint8_t, 8> short_id,
                                             const std::string& fingerprint) {
    tls::RealityConfig rc;
    rc.PublicKey = key_.pub;
    rc.ShortID = short_id;
    auto raw = net::Dial(Background(), "tcp", ln_->Address().String());
    if (!raw.ok()) return raw.error();
    (*raw)->SetDeadline(After(std::chrono::seconds(10)));
    auto roots = tls::RootStore::FromPEM(pki_.CAPem());
    return tls::GetRealityConn(Background(), *raw, "site.test", rc,
                               tls::GetFingerprint(fingerprint).first, nullptr, *roots);
  }

  Result<std::shared_ptr<tls::Conn>> ConnectTo(const std::string& address) {
    tls::RealityConfig rc;
    rc.PublicKey = key_.pub;
    rc.ShortID = {0x01, 0x23, 0xab, 0xcd};
    auto raw = net::Dial(Background(), "tcp", address);
    if (!raw.ok()) return raw.error();
    (*raw)->SetDeadline(After(std::chrono::seconds(10)));
    return tls::GetRealityConn(Background(), *raw, "site.test", rc,
                               tls::GetFingerprint("chrome").first);
  }

  tls::testpki::PKI pki_;
  tls::testpki::Issued leaf_;
  ServerKey key_ = NewKey();
  testing::Peer site_{"reality-site"};
  net::ListenerPtr ln_;
  std::thread echo_;
};

TEST_F(RealityServerTest, OurClientAuthenticatesWithEveryBrowserShape) {
  for (const char* fp : {"chrome", "firefox", "safari", "randomized"}) {
    SCOPED_TRACE(fp);
    auto c = Connect({0x01, 0x23, 0xab, 0xcd}, fp);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_FALSE((*c)->Write(testing::Bytes("ping through reality")).err);
    uint8_t buf[64];
    std::string got;
    while (got.size() < 20) {
      auto r = (*c)->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    EXPECT_EQ(got, "ping through reality");
    (*c)->Close();
  }
}

TEST_F(RealityServerTest, OthersMeetTheRealSite) {
  // A plain TLS client reads the site's page through the port, with the site's certificate.
  const std::string ca = site_.Dir().Write("ca.pem", pki_.CAPem());
  const std::string page =
      !testing::HaveProgram("curl")
          ? std::string("s_server: no curl")
          : testing::RunOutput("curl -sS --max-time 10 --cacert " + ca + " --resolve site.test:" +
                               Port() + ":127.0.0.1 https://site.test:" + Port() + "/ 2>&1");
  EXPECT_NE(page.find("s_server"), std::string::npos) << page;

  // Bytes that are not TLS at all go to the site unchanged: it answers or hangs up at once,
  // rather than the port waiting for a hello.
  auto raw = net::Dial(Background(), "tcp", ln_->Address().String());
  ASSERT_TRUE(raw.ok());
  const TimePoint start = Now();
  (*raw)->SetDeadline(After(std::chrono::seconds(10)));
  (*raw)->Write(testing::Bytes("GET / HTTP/1.0\r\n\r\n"));
  uint8_t buf[256];
  auto r = (*raw)->Read(buf);
  EXPECT_TRUE(r.n > 0 || Is(r.err, errors::EOF_)) << r.err.Text();
  EXPECT_LT(Now() - start, std::chrono::seconds(5));
  (*raw)->Close();

  // Last (s_server serves one connection at a time, and our client's browser-like ending holds
  // one for a while): a wrong short id gets the site's own handshake, so our client sees a web
  // site.
  auto c = Connect({0x01, 0x23, 0xab, 0xce}, "chrome");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "REALITY authentication failed");
}

// A relayed client's upload is paced once it passed after-bytes; every byte still arrives. A
// rate beyond any count of bytes is as good as none: the relay neither stalls nor spins.
TEST(RealityFallback, UploadLimitPacesTheRelayAndLosesNothing) {
  struct Case {
    const char* name;
    config::RealityLimitFallback limit;
    std::chrono::milliseconds at_least;
  } cases[] = {
      // 50 kB free, 50 kB of burst, the last 50 kB at 50 kB/s.
      {"paced", {50'000, 50'000, 0}, std::chrono::milliseconds(800)},
      {"largest rate", {0, UINT64_MAX, 0}, std::chrono::milliseconds(0)},
      {"largest burst", {0, 1'000'000'000, UINT64_MAX}, std::chrono::milliseconds(0)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sink = *net::Listen("tcp", "127.0.0.1:0");
    std::thread reader([sink] {
      auto c = sink->Accept();
      if (!c.ok()) return;
      uint8_t buf[16384];
      size_t total = 0;
      while (total < 150'000) {
        auto r = (*c)->Read(buf);
        total += r.n;
        if (r.err) break;
      }
      std::string got = std::to_string(total);
      (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
      (*c)->Close();
    });
    const ServerKey key = NewKey();
    config::RealityConfig rc;
    rc.Dest = sink->Address().String();
    rc.PrivateKey = key.text;
    rc.LimitFallbackUpload = tc.limit;
    auto b = *Build(rc);
    b->SetDestDialer(
        [](const std::string& address) { return net::Dial(Background(), "tcp", address); });
    auto ln = NewListener(b, *net::Listen("tcp", "127.0.0.1:0"));
    std::thread accepting([ln] { (void)ln->Accept(); });  // handshakes run from the first Accept
    auto c = *net::Dial(Background(), "tcp", ln->Address().String());
    c->SetDeadline(After(std::chrono::seconds(20)));
    const TimePoint start = Now();
    std::vector<uint8_t> data(150'000, 'x');  // not TLS: relayed as it comes
    EXPECT_FALSE(c->Write(data).err);
    uint8_t buf[64];
    auto r = c->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "150000");
    EXPECT_GE(Now() - start, tc.at_least);
    c->Close();
    ln->Close();
    accepting.join();
    sink->Close();
    reader.join();
  }
}

// A mixed port with reality-config: our client, authenticated, proxies a request through it;
// curl meets the site, whose connection goes through the tunnel like any other.
TEST_F(RealityServerTest, MixedPortWithRealityConfig) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  inner::New(tunnel);
  testing::OriginServer origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
  });
  const std::string entry =
      "type: mixed\nname: rm\nlisten: 127.0.0.1\nport: 0\nusers: []\n"
      "reality-config:\n  dest: 127.0.0.1:" +
      std::to_string(site_.Port()) + "\n  private-key: '" + key_.text +
      "'\n  short-id: [0123abcd]\n  server-names: [site.test]\n";
  auto missing =
      ParseListener(*yaml::Parse("type: mixed\nname: rm\nport: 0\nreality-config:\n"
                                 "  dest: a:1\n  private-key: x\n"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("unset fields: server-names, short-id"), std::string::npos)
      << missing.error().Text();

  auto l = ParseListener(*yaml::Parse(entry));
  ASSERT_TRUE(l.ok()) << l.error().Text();
  Error listen_err = (*l)->Listen(tunnel);
  ASSERT_FALSE(listen_err) << listen_err.Text();
  const std::string address = (*l)->Address();
  auto c = ConnectTo(address);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                              "/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (*c)->Write(testing::Bytes(request));
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*c)->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_NE(got.find("\r\n\r\norigin"), std::string::npos) << got;

  if (testing::HaveProgram("curl")) {
    const std::string port = address.substr(address.rfind(':') + 1);
    const std::string ca = site_.Dir().Write("ca.pem", pki_.CAPem());
    const std::string page = testing::RunOutput("curl -sS --max-time 10 --cacert " + ca +
                                                " --resolve site.test:" + port +
                                                ":127.0.0.1 https://site.test:" + port + "/ 2>&1");
    EXPECT_NE(page.find("s_server"), std::string::npos) << page;
  }
  (*l)->Close();

  // With nghttpd (HTTP/2, a test-CA certificate) as the site: curl, which has no token, gets
  // the site's file byte for byte through the mixed port, over HTTP/2.
  if (testing::HaveProgram("nghttpd") && testing::HaveProgram("curl")) {
    testing::Peer nghttpd("reality-dest-nghttpd");
    const std::string body = "the real site's page\n";
    nghttpd.Dir().Write("index.html", body);
    const std::string cert = nghttpd.Dir().Write("cert.pem", leaf_.cert);
    const std::string key = nghttpd.Dir().Write("key.pem", leaf_.key);
    ASSERT_TRUE(nghttpd.Start([&](uint16_t port) {
      return std::vector<std::string>{
          "nghttpd", "-a", "127.0.0.1", "-d", nghttpd.Dir().Path(), std::to_string(port),
          key,       cert};
    })) << nghttpd.Output();
    std::string to_nghttpd = entry;
    to_nghttpd.replace(to_nghttpd.find("dest: 127.0.0.1:") + 16,
                       std::to_string(site_.Port()).size(), std::to_string(nghttpd.Port()));
    auto h2 = ParseListener(*yaml::Parse(to_nghttpd));
    ASSERT_TRUE(h2.ok()) << h2.error().Text();
    ASSERT_FALSE((*h2)->Listen(tunnel));
    const std::string h2_address = (*h2)->Address();
    const std::string port = h2_address.substr(h2_address.rfind(':') + 1);
    const std::string ca = nghttpd.Dir().Write("ca.pem", pki_.CAPem());
    const auto r = testing::Run(
        "curl -sS --http2 --max-time 10 --cacert " + ca + " --resolve site.test:" + port +
        ":127.0.0.1 -w '%{http_version}' https://site.test:" + port + "/index.html");
    EXPECT_EQ(r.out, body + "2") << r.out << nghttpd.Output();
    (*h2)->Close();
  }
  inner::New(nullptr);
}

}  // namespace
}  // namespace torvane::listener::reality::reality_test
