// ShadowTLS: our client through our front to real handshake servers (openssl s_server, nginx),
// the stream both ways in every version; what everyone else meets at the front (curl sees the
// real server's certificate and page, per name by the map; a wrong password reaches the real
// server); a version 3 client that meets no front fails after its request; strict mode
// refuses a TLS 1.2 server. The connections join the conformance suite.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/shadowtls/service.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "testing/command.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::shadowtls::shadowtls_test {
namespace {

using tls::testpki::KeyType;

const tls::testpki::PKI& Pki() { return tls::testpki::SharedPki(); }

const tls::testpki::Issued& SiteLeaf() {
  static const tls::testpki::Issued leaf =
      Pki().Leaf(KeyType::ECDSA256, "DNS:site.test,DNS:localhost");
  return leaf;
}

const tls::testpki::Issued& OtherLeaf() {
  static const tls::testpki::Issued leaf = Pki().Leaf(KeyType::ECDSA256, "DNS:other.test");
  return leaf;
}

// The SHA-256 of a PEM certificate, in hexadecimal (the client's pin).
std::string Pin(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  uint8_t d[32];
  unsigned n = 0;
  X509_digest(x, EVP_sha256(), d, &n);
  X509_free(x);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// openssl s_server with a page (-www), TLS 1.3 and 1.2 unless flags say otherwise.
bool StartSite(testing::Peer& site, const tls::testpki::Issued& leaf,
               std::vector<std::string> flags = {}) {
  const std::string cert = site.Dir().Write("cert.pem", leaf.cert);
  const std::string key = site.Dir().Write("key.pem", leaf.key);
  return site.Start([=](uint16_t port) {
    std::vector<std::string> argv{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
        "-cert",   cert,       "-key",    key,
        "-www",    "-quiet"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  });
}

HandshakeServer Loopback(uint16_t port) {
  HandshakeServer h;
  h.Host = "127.0.0.1";
  h.Port = port;
  h.Dial = [](const ContextPtr& ctx, const std::string& host, uint16_t p) {
    return net::Dial(ctx, "tcp", host + ":" + std::to_string(p));
  };
  return h;
}

// The front on a loopback port; every stream it unwraps goes to `streams` (or is echoed).
class Front {
 public:
  explicit Front(ServiceConfig config, bool echo = true) {
    auto streams = streams_;
    auto users = users_;
    config.Handler = [streams, users, echo](const ContextPtr&, net::ConnPtr c,
                                            const std::string& user) {
      {
        std::lock_guard lk(users->mu);
        users->names.push_back(user);
      }
      if (!echo) {
        streams->push(c);
        return;
      }
      uint8_t buf[32 * 1024];
      for (;;) {
        auto r = c->Read(buf);
        if (r.n && c->Write(std::span<const uint8_t>(buf, r.n)).err) break;
        if (r.err) break;
      }
      c->Close();
    };
    auto s = Service::New(std::move(config));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    if (!s.ok()) return;
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    accept_ = std::thread([ln = ln_, svc = *s] {
      for (;;) {
        auto c = ln->Accept();
        if (!c.ok()) return;
        std::thread([svc, c = *c] { svc->NewConnection(Background(), c); }).detach();
      }
    });
  }
  ~Front() {
    if (ln_) ln_->Close();
    if (accept_.joinable()) accept_.join();
  }
  std::string Address() const { return ln_->Address().String(); }
  std::string Port() const { return std::to_string(ln_->Address().AddrPort().Port()); }
  std::vector<std::string> Users() const {
    std::lock_guard lk(users_->mu);
    return users_->names;
  }
  // The next unwrapped stream (echo off), or nullptr after a generous wait.
  net::ConnPtr NextStream() { return streams_->pop(); }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<net::ConnPtr> q;
    void push(net::ConnPtr c) {
      std::lock_guard lk(mu);
      q.push_back(std::move(c));
      cv.notify_all();
    }
    net::ConnPtr pop() {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return !q.empty(); })) return nullptr;
      auto c = q.front();
      q.erase(q.begin());
      return c;
    }
  };
  struct Names {
    mutable std::mutex mu;
    std::vector<std::string> names;
  };
  std::shared_ptr<Queue> streams_ = std::make_shared<Queue>();
  std::shared_ptr<Names> users_ = std::make_shared<Names>();
  net::ListenerPtr ln_;
  std::thread accept_;
};

Result<net::ConnPtr> DialThrough(const std::string& address, const ShadowTLSOption& o) {
  auto raw = net::Dial(Background(), "tcp", address);
  if (!raw.ok()) return raw.error();
  auto ctx = WithTimeout(Background(), std::chrono::seconds(30));
  auto c = NewShadowTLS(ctx.first, *raw, o);
  ctx.second();
  if (!c.ok()) (*raw)->Close();
  return c;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 7;
  for (auto& b : out) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return out;
}

// Writes and reads back n bytes through an echoing front, in parallel.
void ExpectEcho(const net::ConnPtr& c, size_t n) {
  const auto data = Pattern(n);
  c->SetDeadline(After(std::chrono::seconds(60)));
  auto writer = std::async(std::launch::async, [&] { return c->Write(data).err; });
  std::vector<uint8_t> got(n);
  Error read = net::ReadFull(*c, got).err;
  EXPECT_FALSE(writer.get());
  ASSERT_FALSE(read) << read.Text();
  EXPECT_TRUE(got == data);
}

struct VersionCase {
  int version;
  std::vector<std::string> site_flags;
  std::string fingerprint;  // client hello shape
};

class ShadowTLSTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ShadowTLSTest, StreamBothWaysThroughTheFront) {
  if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  const VersionCase& vc = GetParam();
  testing::Peer site("shadowtls-site");
  ASSERT_TRUE(StartSite(site, SiteLeaf(), vc.site_flags)) << site.Output();
  ServiceConfig sc;
  sc.Version = vc.version;
  sc.Password = "front password";
  sc.Users = {{"alice", "alice's password"}};
  sc.Handshake = Loopback(site.Port());
  sc.StrictMode = vc.version == 3;
  Front front(sc);

  ShadowTLSOption o;
  o.Version = vc.version;
  o.Password = "front password";
  o.Host = "site.test";
  o.Fingerprint = Pin(SiteLeaf().cert);  // the real server's certificate, checked
  o.ClientFingerprint = vc.fingerprint;
  o.ALPN = {"h2", "http/1.1"};
  for (int i = 0; i < 3; ++i) {
    auto c = DialThrough(front.Address(), o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(*c, i == 0 ? (1 << 20) + 17 : 1000);
    (*c)->Close();
  }
  if (vc.version == 3) {
    o.Password = "alice's password";
    auto c = DialThrough(front.Address(), o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(*c, 5000);
    (*c)->Close();
    EXPECT_EQ(front.Users().back(), "alice");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ShadowTLSTest,
    ::testing::Values(VersionCase{3, {}, ""}, VersionCase{3, {"-tls1_3"}, "chrome"},
                      VersionCase{2, {}, "firefox"}, VersionCase{2, {"-tls1_2"}, ""},
                      VersionCase{1, {"-tls1_2"}, "chrome"}),
    [](const auto& info) {
      return "V" + std::to_string(info.param.version) + "_" +
             (info.param.site_flags.empty() ? "tls13" : info.param.site_flags[0].substr(1)) +
             (info.param.fingerprint.empty() ? "" : "_" + info.param.fingerprint);
    });

// What someone without the password meets: the handshake server itself.
class OthersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
    ASSERT_TRUE(StartSite(site_, SiteLeaf())) << site_.Output();
    ca_ = site_.Dir().Write("ca.pem", Pki().CAPem());
  }
  ShadowTLSOption Client(int version, std::string password) {
    ShadowTLSOption o;
    o.Version = version;
    o.Password = std::move(password);
    o.Host = "site.test";
    o.SkipCertVerify = true;
    return o;
  }
  std::string Curl(const std::string& name, const std::string& port) {
    return testing::RunOutput("curl -sS --max-time 20 --cacert " + ca_ + " --resolve " + name +
                              ":" + port + ":127.0.0.1 https://" + name + ":" + port + "/ 2>&1");
  }
  testing::Peer site_{"shadowtls-site"};
  std::string ca_;
};

TEST_F(OthersTest, WrongPasswordAndNoFrontFailAfterMeetingTheSite) {
  for (int version : {2, 3}) {
    ServiceConfig sc;
    sc.Version = version;
    sc.Password = "front password";
    sc.Handshake = Loopback(site_.Port());
    Front front(sc);
    auto c = DialThrough(front.Address(), Client(version, "wrong"));
    if (version == 3) {
      // The site's records come unmarked: the client asks for a page and gives up.
      ASSERT_FALSE(c.ok());
      EXPECT_TRUE(Is(c.error(), ErrNotAuthenticated)) << c.error().Text();
    } else {
      // Version 2 cannot tell before its first record, which the site refuses.
      ASSERT_TRUE(c.ok()) << c.error().Text();
      (*c)->SetDeadline(After(std::chrono::seconds(30)));
      uint8_t buf[64];
      (*c)->Write(std::span<const uint8_t>(buf, sizeof(buf)));
      EXPECT_TRUE((*c)->Read(buf).err);
    }
    EXPECT_TRUE(front.Users().empty());
  }
  // Straight to the site, no front at all.
  auto c = DialThrough("127.0.0.1:" + std::to_string(site_.Port()), Client(3, "front password"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrNotAuthenticated)) << c.error().Text();
}

TEST_F(OthersTest, CurlSeesTheSite) {
  if (!testing::HaveProgram("curl")) TORVANE_SKIP_WITHOUT_PEER() << "curl missing";
  for (int version : {1, 2, 3}) {
    ServiceConfig sc;
    sc.Version = version;
    sc.Password = "front password";
    sc.Handshake = Loopback(site_.Port());
    Front front(sc);
    const std::string page = Curl("site.test", front.Port());
    EXPECT_NE(page.find("s_server"), std::string::npos) << "version " << version << ": " << page;
  }
}

TEST_F(OthersTest, StrictModeRefusesATls12Server) {
  testing::Peer old_site("shadowtls-tls12");
  ASSERT_TRUE(StartSite(old_site, SiteLeaf(), {"-tls1_2"})) << old_site.Output();
  ServiceConfig sc;
  sc.Version = 3;
  sc.Password = "front password";
  sc.Handshake = Loopback(old_site.Port());
  sc.StrictMode = true;
  Front front(sc);
  auto c = DialThrough(front.Address(), Client(3, "front password"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrNotAuthenticated)) << c.error().Text();
  EXPECT_TRUE(front.Users().empty());
}

// Two names, two handshake servers: nginx serving a page for one, the s_server for the other.
TEST_F(OthersTest, NamesPickTheirServers) {
  if (!testing::HaveProgram("curl") || !testing::HaveProgram("nginx"))
    TORVANE_SKIP_WITHOUT_PEER() << "curl or nginx missing";
  testing::Peer nginx("shadowtls-nginx");
  nginx.Dir().Write("index.html", "the other site\n");
  const std::string root = nginx.Dir().Path();
  ASSERT_TRUE(nginx.Start([&](uint16_t port) {
    return testing::NginxCommand(
        nginx, testing::NginxListenLine(nginx, port, testing::NginxListen::TLS, OtherLeaf().cert,
                                        OtherLeaf().key) +
                   " ssl_protocols TLSv1.2 TLSv1.3; access_log " + root +
                   "/access.log; location / { root " + root + "; }");
  })) << nginx.Output();
  for (int version : {2, 3}) {
    ServiceConfig sc;
    sc.Version = version;
    sc.Password = "front password";
    sc.Handshake = Loopback(site_.Port());
    sc.HandshakeForServerName["other.test"] = Loopback(nginx.Port());
    Front front(sc);
    EXPECT_NE(Curl("other.test", front.Port()).find("the other site"), std::string::npos);
    EXPECT_NE(Curl("site.test", front.Port()).find("s_server"), std::string::npos);
    // Our client by that name reaches nginx for its handshake and the stream all the same.
    ShadowTLSOption o = Client(version, "front password");
    o.Host = "other.test";
    o.Fingerprint = Pin(OtherLeaf().cert);
    o.SkipCertVerify = false;
    auto c = DialThrough(front.Address(), o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(*c, 70000);
    (*c)->Close();
    if (version == 3) {
      // A wrong password by that name is relayed to nginx, which answers its request.
      o.Password = "wrong";
      const size_t before = nginx.Output("access.log").size();
      auto w = DialThrough(front.Address(), o);
      ASSERT_FALSE(w.ok());
      EXPECT_TRUE(Is(w.error(), ErrNotAuthenticated)) << w.error().Text();
      EXPECT_TRUE(testing::Eventually([&] {
        return nginx.Output("access.log").find("\"GET /", before) != std::string::npos;
      })) << nginx.Output("access.log");
    }
  }
  // A version 3 client sent straight to nginx finishes the handshake, asks for a page (nginx
  // answers it and logs it) and fails.
  ShadowTLSOption o = Client(3, "front password");
  o.Host = "other.test";
  const size_t logged = nginx.Output("access.log").size();
  auto c = DialThrough("127.0.0.1:" + std::to_string(nginx.Port()), o);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrNotAuthenticated)) << c.error().Text();
  EXPECT_TRUE(testing::Eventually([&] {
    return nginx.Output("access.log").find("\"GET /", logged) != std::string::npos;
  })) << nginx.Output("access.log");
}

TEST(ShadowTLSSettings, Refused) {
  struct Case {
    int version;
    std::string password;
    std::string want;
  };
  for (const Case& k :
       {Case{0, "p", "shadow-tls: unknown version: 0"},
        Case{4, "p", "shadow-tls: unknown version: 4"}, Case{2, "", "shadow-tls: missing password"},
        Case{3, "", "shadow-tls: missing password"}}) {
    ServiceConfig sc;
    sc.Version = k.version;
    sc.Password = k.password;
    sc.Handshake = Loopback(443);
    sc.Handler = [](const ContextPtr&, net::ConnPtr, const std::string&) {};
    auto s = Service::New(sc);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), k.want);
  }
  HandshakeServer h;
  EXPECT_EQ(ParseHandshakeAddress("nohost", h).Text(),
            R"(shadow-tls: bad handshake server "nohost")");
  EXPECT_EQ(ParseHandshakeAddress("a.test:0", h).Text(),
            R"(shadow-tls: bad handshake server "a.test:0")");
  EXPECT_FALSE(ParseHandshakeAddress("[::1]:443", h));
  EXPECT_EQ(h.Host, "::1");
  EXPECT_EQ(h.Port, 443);
  ShadowTLSOption o;
  o.Version = 5;
  auto c = NewShadowTLS(Background(), nullptr, o);
  EXPECT_EQ(c.error().Text(), "shadow-tls: unknown version: 5");
}

// The conformance suite over a version 3 pair: the client's stream and the front's.
net::conntest::ConnPair V3Pair() {
  static testing::Peer* site = [] {
    auto* s = new testing::Peer("shadowtls-conformance");
    if (!StartSite(*s, SiteLeaf())) return static_cast<testing::Peer*>(nullptr);
    return s;
  }();
  if (!site) return {};
  static Front* front = [] {
    ServiceConfig sc;
    sc.Version = 3;
    sc.Password = "front password";
    sc.Handshake = Loopback(site->Port());
    return new Front(sc, false);
  }();
  ShadowTLSOption o;
  o.Version = 3;
  o.Password = "front password";
  o.Host = "site.test";
  o.SkipCertVerify = true;
  auto c = DialThrough(front->Address(), o);
  if (!c.ok()) return {};
  // The front unwraps the stream on the client's first record.
  uint8_t one = 1;
  if ((*c)->Write({&one, 1}).err) return {};
  auto s = front->NextStream();
  if (!s || net::ReadFull(*s, {&one, 1}).err) return {};
  return {*c, s};
}

CONN_CONFORMANCE(ShadowTLSV3, {.make = V3Pair, .unavailable = []() -> std::string {
                                 return testing::HaveProgram("openssl") ? "" : "openssl missing";
                               }});

}  // namespace
}  // namespace torvane::transport::shadowtls::shadowtls_test
