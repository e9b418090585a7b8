// REALITY: the engine's client against a server that holds the key (the token opens, the
// temporary certificate proves it), against one with another key, and against a real site,
// which gets the browser-like ending (one HTTP/2 GET with a padding cookie).
#include "core/component/tls/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <future>
#include <regex>

#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "testing/bytes.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::tls::reality_test {
namespace {

const testpki::PKI& Pki() {
  static const testpki::PKI* pki = new testpki::PKI();
  return *pki;
}

struct X25519Pair {
  std::array<uint8_t, 32> priv{}, pub{};
};
X25519Pair NewServerKey() {
  X25519Pair k;
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(p, k.priv.data(), &n);
  EVP_PKEY_get_raw_public_key(p, k.pub.data(), &n);
  EVP_PKEY_free(p);
  return k;
}

// One connection: the engine's server with the site's certificate, switched to a REALITY proof
// when the hello's token opens under key with the short id; what the client sent afterwards.
struct Site {
  net::ListenerPtr ln;
  std::future<std::string> served;
  std::atomic<bool> authenticated{false};

  Site(const X25519Pair& key, std::array<uint8_t, 8> short_id) {
    ln = *net::Listen("tcp", "127.0.0.1:0");
    auto cfg = std::make_shared<ServerConfig>();
    const testpki::Issued leaf = Pki().Leaf(testpki::KeyType::ECDSA256);
    cfg->chain = {torvane::testing::CertDer(leaf.cert)};
    BIO* b = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
    cfg->key.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(b);
    cfg->next_protos = {"h2", "http/1.1"};
    cfg->on_client_hello = [this, key, short_id](ByteView raw, const ClientHelloMsg& hello,
                                                 ServerConfig& hs) {
      auto token = OpenRealityToken(raw, hello, key.priv);
      if (!token || token->short_id != short_id || token->version[0] != 1) return;
      auto [der, k] = RealityCertificate(token->auth_key, hello.server_name);
      hs.chain = {der};
      hs.key = k;
      hs.force_scheme = sig::kEd25519;
      authenticated = true;
    };
    served = std::async(std::launch::async, [this, cfg] {
      auto raw = ln->Accept();
      if (!raw.ok()) return std::string("accept failed");
      (*raw)->SetDeadline(After(seconds(20)));
      auto c = Server(Background(), *raw, cfg);
      if (!c.ok()) {
        (*raw)->Close();
        return "handshake: " + c.error().Text();
      }
      std::string got;
      uint8_t buf[4096];
      for (;;) {
        auto r = (*c)->Read(buf);
        got.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) break;
        if (authenticated && got == "ping") (*c)->Write(testing::Bytes("pong"));
      }
      (*c)->Close();
      return got;
    });
  }
  ~Site() { ln->Close(); }
  net::ConnPtr Dial() { return *net::Dial(Background(), "tcp", ln->Address().String()); }
};

TEST(Reality, AuthenticatedClientGetsThroughAndOthersAreVerifiedAsWebSites) {
  const X25519Pair key = NewServerKey();
  const std::array<uint8_t, 8> sid = {0x12, 0x34, 0, 0, 0, 0, 0, 0};
  for (const char* name : {"chrome", "firefox", "safari"}) {
    SCOPED_TRACE(name);
    for (bool pq : {false, true}) {
      Site site(key, sid);
      RealityConfig rc{key.pub, sid, pq};
      auto raw = site.Dial();
      auto c = GetRealityConn(Background(), raw, "localhost", rc, GetFingerprint(name).first);
      ASSERT_TRUE(c.ok()) << c.error().Text() << " / " << (site.served.wait_for(seconds(1)), "");
      EXPECT_TRUE(site.authenticated);
      EXPECT_EQ((*c)->State().group,
                pq && std::string(name) == "chrome" ? group::kX25519MLKEM768 : group::kX25519);
      ASSERT_FALSE((*c)->Write(testing::Bytes("ping")).err);
      uint8_t buf[4];
      auto r = (*c)->Read(buf);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "pong");
      (*c)->Close();
    }
  }
  // Another short id or another key: the site's own certificate, which this machine's roots do
  // not trust, so the call fails with the verification error and sends nothing more.
  for (bool wrong_key : {false, true}) {
    Site site(key, sid);
    RealityConfig rc{wrong_key ? NewServerKey().pub : key.pub,
                     wrong_key ? sid : std::array<uint8_t, 8>{9}, false};
    auto raw = site.Dial();
    auto c = GetRealityConn(Background(), raw, "localhost", rc, GetFingerprint("chrome").first);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(),
              "tls: failed to verify certificate: x509: certificate signed by unknown authority");
    EXPECT_FALSE(site.authenticated);
    raw->Close();
  }
}

TEST(Reality, ARealSiteGetsOneBrowserLikeRequest) {
  // The site's certificate is valid for the name under these roots.
  const X25519Pair key = NewServerKey();
  Site site(key, {1});
  RealityConfig rc{NewServerKey().pub, {1}, false};
  auto raw = site.Dial();
  auto c = GetRealityConn(Background(), raw, "localhost", rc, GetFingerprint("chrome").first,
                          nullptr, *RootStore::FromPEM(Pki().CAPem()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "REALITY authentication failed");
  ASSERT_EQ(site.served.wait_for(seconds(25)), std::future_status::ready);
  const std::string got = site.served.get();
  EXPECT_EQ(got.rfind("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0), 0u) << got;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, std::regex("padding=(0+)")));
  EXPECT_GE(m[1].length(), 30);
  EXPECT_LE(m[1].length(), 61);
  EXPECT_NE(got.find("Chrome"), std::string::npos);  // the user agent is the profile's client
}

// The same against a real HTTP/2 site: nghttpd with a certificate of the test CA. The client
// is refused, and nghttpd logs the one GET that follows, with its padding cookie.
TEST(Reality, NghttpdSeesTheBrowserLikeRequestAfterARefusal) {
  if (!testing::HaveProgram("nghttpd"))
    TORVANE_SKIP_WITHOUT_PEER() << "nghttpd (nghttp2-server) is missing";
  testing::Peer nghttpd("reality-nghttpd");
  const testpki::Issued leaf = Pki().Leaf(testpki::KeyType::ECDSA256);
  const std::string cert = nghttpd.Dir().Write("cert.pem", leaf.cert);
  const std::string key = nghttpd.Dir().Write("key.pem", leaf.key);
  ASSERT_TRUE(nghttpd.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "stdbuf", "-o0", "nghttpd", "-v", "-a", "127.0.0.1", std::to_string(port), key, cert};
  })) << nghttpd.Output();
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(nghttpd.Port()));
  ASSERT_TRUE(raw.ok());
  RealityConfig rc{NewServerKey().pub, {1}, false};
  auto c = GetRealityConn(Background(), *raw, "localhost", rc, GetFingerprint("chrome").first,
                          nullptr, *RootStore::FromPEM(Pki().CAPem()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "REALITY authentication failed");
  const std::regex cookie("cookie: padding=(0+)\\s");
  ASSERT_TRUE(
      testing::Eventually([&] { return std::regex_search(nghttpd.Output(), cookie); }, seconds(20)))
      << nghttpd.Output();
  const std::string out = nghttpd.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, cookie));
  EXPECT_GE(m[1].length(), 30);
  EXPECT_LE(m[1].length(), 61);
  EXPECT_NE(out.find(":method: GET"), std::string::npos) << out;
  // One request, no more.
  EXPECT_EQ(out.find("(stream_id=3)"), std::string::npos) << out;
}

TEST(Reality, TheTokenCarriesVersionTimeAndShortId) {
  // A hello built and sealed by the client opens with the server's key; any change of the hello
  // outside the session id breaks it.
  const X25519Pair key = NewServerKey();
  RealityConfig rc{key.pub, {7, 7}, false};
  // Drive the client only up to the hello: a raw reader captures it.
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  auto hello = std::async(std::launch::async, [&] {
    auto a = *ln->Accept();
    Bytes buf(4096);
    size_t got = 0;
    while (got < 5 || got < 5u + (buf[3] << 8 | buf[4])) {
      auto r = a->Read(std::span(buf).subspan(got));
      got += r.n;
      if (r.err) break;
    }
    a->Close();
    buf.resize(got);
    return buf;
  });
  auto raw = *net::Dial(Background(), "tcp", ln->Address().String());
  auto fail = GetRealityConn(Background(), raw, "example.com", rc, GetFingerprint("firefox").first);
  EXPECT_FALSE(fail.ok());
  raw->Close();
  Bytes rec = hello.get();
  ASSERT_GT(rec.size(), 5u);
  ByteView msg = ByteView(rec).subspan(5);
  uint8_t type;
  ByteView body;
  ASSERT_TRUE(SplitMessage(msg, type, body));
  auto ch = ParseClientHello(body);
  ASSERT_TRUE(ch.ok());
  auto t = OpenRealityToken(msg, *ch, key.priv);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->version, (std::array<uint8_t, 3>{1, 8, 2}));
  EXPECT_EQ(t->short_id, (std::array<uint8_t, 8>{7, 7}));
  // Unix time, as a server compares it with its wall clock.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::llabs(static_cast<long long>(t->unix_time) - now), 5);
  for (uint16_t g : {group::kX25519MLKEM768})
    EXPECT_TRUE(std::find(ch->groups.begin(), ch->groups.end(), g) == ch->groups.end());
  Bytes changed(msg.begin(), msg.end());
  changed.back() ^= 1;
  auto ch2 = ParseClientHello(ByteView(changed).subspan(4));
  if (ch2.ok()) EXPECT_FALSE(OpenRealityToken(changed, *ch2, key.priv).has_value());
}

}  // namespace
}  // namespace torvane::tls::reality_test
