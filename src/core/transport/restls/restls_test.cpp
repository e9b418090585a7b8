// Restls: our client through the test front (fixture_test.h) to real TLS servers (openssl
// s_server with TLS 1.3 and with TLS 1.2 ECDHE, nginx), the stream both ways; the script's
// sizes on the wire; what a plain TLS client meets at the front (the real site); our client
// against servers that are no front (a wrong password, plain nginx, a version-hint the server
// does not agree on) fails clearly. The pair joins the conformance suite.
#include <gtest/gtest.h>

#include <future>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/restls/fixture_test.h"
#include "core/transport/restls/restls.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/echo.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::restls::restls_test {
namespace {

using tls::testpki::KeyType;

const tls::testpki::Issued& SiteLeaf() {
  static const tls::testpki::Issued leaf =
      tls::testpki::SharedPki().Leaf(KeyType::ECDSA256, "DNS:site.test,DNS:localhost");
  return leaf;
}

// openssl s_server with a page (-www); flags pick the versions.
bool StartSite(testing::Peer& site, std::vector<std::string> flags = {}) {
  const std::string cert = site.Dir().Write("cert.pem", SiteLeaf().cert);
  const std::string key = site.Dir().Write("key.pem", SiteLeaf().key);
  return site.Start([=](uint16_t port) {
    std::vector<std::string> argv{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
        "-cert",   cert,       "-key",    key,
        "-www",    "-quiet"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  });
}

bool StartNginx(testing::Peer& nginx, const std::string& protocols = "TLSv1.2 TLSv1.3") {
  nginx.Dir().Write("index.html", "the real site\n");
  const std::string root = nginx.Dir().Path();
  return nginx.Start([&](uint16_t port) {
    return testing::NginxCommand(
        nginx, testing::NginxListenLine(nginx, port, testing::NginxListen::TLS, SiteLeaf().cert,
                                        SiteLeaf().key) +
                   " ssl_protocols " + protocols + "; access_log " + root +
                   "/access.log; location / { root " + root + "; }");
  });
}

void Echo(net::ConnPtr c) {
  uint8_t buf[32 * 1024];
  for (;;) {
    auto r = c->Read(buf);
    if (r.n && c->Write(std::span<const uint8_t>(buf, r.n)).err) break;
    if (r.err) break;
  }
  c->Close();
}

// Keeps every byte written through it (the client's records as they go out).
class WriteRecorder final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::IoResult Write(std::span<const uint8_t> p) override {
    {
      std::lock_guard lk(mu_);
      written_.insert(written_.end(), p.begin(), p.end());
    }
    return inner_->Write(p);
  }
  Bytes Written() const {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  Bytes written_;
};

ClientConfigPtr Config(const std::string& password, const std::string& hint,
                       const std::string& script = "", const std::string& fingerprint = "") {
  RestlsOption o;
  o.Password = password;
  o.Host = "site.test";
  o.VersionHint = hint;
  o.RestlsScript = script;
  o.ClientFingerprint = fingerprint;
  auto c = NewClientConfig(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

Result<net::ConnPtr> DialThrough(const std::string& address, const ClientConfigPtr& config,
                                 std::shared_ptr<WriteRecorder>* recorder = nullptr) {
  auto raw = net::Dial(Background(), "tcp", address);
  if (!raw.ok()) return raw.error();
  net::ConnPtr carrier = *raw;
  if (recorder) carrier = *recorder = std::make_shared<WriteRecorder>(*raw);
  auto ctx = WithTimeout(Background(), std::chrono::seconds(30));
  auto c = NewRestls(ctx.first, carrier, config);
  ctx.second();
  if (!c.ok()) (*raw)->Close();
  return c;
}

// Writes and reads back n bytes through an echoing front, in parallel.
void ExpectEcho(const net::ConnPtr& c, size_t n) { torvane::testing::ExpectPatternEcho(*c, n, 7); }

struct SiteCase {
  std::string name;
  std::vector<std::string> flags;  // s_server's; "nginx" for nginx
  std::string hint;
  std::string fingerprint;
};

class RestlsTest : public ::testing::TestWithParam<SiteCase> {};

TEST_P(RestlsTest, StreamBothWaysThroughTheFront) {
  const SiteCase& sc = GetParam();
  const bool nginx = !sc.flags.empty() && sc.flags[0].starts_with("nginx");
  if (!testing::HaveProgram(nginx ? "nginx" : "openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "openssl or nginx missing";
  testing::Peer site("restls-site");
  ASSERT_TRUE(nginx ? StartNginx(site, sc.flags[0] == "nginx" ? "TLSv1.2 TLSv1.3" : "TLSv1.2")
                    : StartSite(site, sc.flags))
      << site.Output();
  fixture::Front front("front password", site.Port(), Echo);
  auto config =
      Config("front password", sc.hint, "300?100<1,400~100,350,600~100<2", sc.fingerprint);
  for (int i = 0; i < 3; ++i) {
    auto c = DialThrough(front.Address(), config);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(*c, i == 0 ? (1 << 20) + 17 : 1000);
    (*c)->Close();
  }
  EXPECT_EQ(front.Switched(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, RestlsTest,
    ::testing::Values(SiteCase{"tls13", {"-tls1_3"}, "tls13", ""},
                      SiteCase{"tls13_firefox", {}, "tls13", "firefox"},
                      // P-256 only: a HelloRetryRequest first.
                      SiteCase{"tls13_retry", {"-tls1_3", "-groups", "P-256"}, "tls13", ""},
                      SiteCase{"tls12", {"-tls1_2"}, "tls12", ""},
                      SiteCase{"tls12_chrome", {"-tls1_2"}, "tls12", "chrome"},
                      SiteCase{"nginx", {"nginx"}, "tls13", ""},
                      SiteCase{"nginx_tls12", {"nginx12"}, "tls12", ""}),
    [](const auto& info) { return info.param.name; });

// The client's records after the handshake are the script's sizes, then data as it comes.
TEST(RestlsWire, RecordsFollowTheScript) {
  if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  testing::Peer site("restls-script");
  ASSERT_TRUE(StartSite(site)) << site.Output();
  fixture::Front front("pw", site.Port(), Echo);
  auto config = Config("pw", "tls13", "200,300~50<2,350?20,100");
  const auto process = config->script.ForConnection()[2].size;
  std::shared_ptr<WriteRecorder> recorder;
  auto c = DialThrough(front.Address(), config, &recorder);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const size_t handshake = recorder->Written().size();
  // Four small writes, each read back, then one of 40000 bytes.
  const size_t small[] = {10, 150, 400, 90};
  for (size_t n : small) ExpectEcho(*c, n);
  ExpectEcho(*c, 40000);
  (*c)->Close();
  const Bytes wire = recorder->Written();
  std::vector<size_t> lengths;
  for (size_t at = handshake; at + kHeaderSize <= wire.size();) {
    EXPECT_EQ(wire[at], 23);
    const size_t len = static_cast<size_t>(wire[at + 3]) << 8 | wire[at + 4];
    lengths.push_back(len);
    at += kHeaderSize + len;
  }
  ASSERT_GE(lengths.size(), 7u);
  EXPECT_EQ(lengths[0], 200u);
  EXPECT_GE(lengths[1], 300u);
  EXPECT_LT(lengths[1], 350u);
  EXPECT_EQ(lengths[2], process);
  EXPECT_EQ(lengths[3], 100u);
  // 400 bytes fill the third record and spill into the fourth; after the script a record
  // carries the data as it comes, unpadded: 90 bytes, then 40000 in records of at most a
  // TLS record's size.
  EXPECT_EQ(lengths[4], 90 + kAuthHeaderSize);
  size_t rest = 0;
  for (size_t i = 5; i < lengths.size(); ++i) {
    EXPECT_LE(lengths[i], kMaxRecordBody);
    rest += lengths[i] - kAuthHeaderSize;
  }
  EXPECT_EQ(rest, 40000u);
}

// What is not our client or not our front.
class OthersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
    ASSERT_TRUE(StartSite(site_)) << site_.Output();
  }
  testing::Peer site_{"restls-others"};
};

TEST_F(OthersTest, PlainTlsClientsSeeTheSite) {
  if (!testing::HaveProgram("curl")) TORVANE_SKIP_WITHOUT_PEER() << "curl missing";
  fixture::Front front("pw", site_.Port(), Echo);
  const std::string ca = site_.Dir().Write("ca.pem", tls::testpki::SharedPki().CAPem());
  const std::string port = std::to_string(front.Port());
  const std::string page =
      testing::RunOutput("curl -sS --max-time 20 --cacert " + ca + " --resolve site.test:" + port +
                         ":127.0.0.1 https://site.test:" + port + "/ 2>&1");
  EXPECT_NE(page.find("s_server"), std::string::npos) << page;
  EXPECT_EQ(front.Switched(), 0);
}

TEST_F(OthersTest, ServersThatAreNoFrontFailClearly) {
  // A wrong password: the front relays it to the site, which leaves its records unmarked.
  {
    fixture::Front front("front password", site_.Port(), Echo);
    auto c = DialThrough(front.Address(), Config("wrong", "tls13"));
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(Is(c.error(), ErrNotRestls)) << c.error().Text();
    EXPECT_EQ(front.Switched(), 0);
  }
  // Straight to the site, and a version-hint the server does not agree on.
  const std::string site = "127.0.0.1:" + std::to_string(site_.Port());
  auto c = DialThrough(site, Config("pw", "tls13"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), ErrNotRestls.Text());
  c = DialThrough(site, Config("pw", "tls12"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrNotRestls));
  EXPECT_EQ(c.error().Text(),
            ErrNotRestls.Text() + ": the server agreed on TLS 1.3, version-hint is tls12");
}

// Many clients at once through one front, each with its own stream.
TEST(RestlsWire, ManyConnectionsAtOnce) {
  if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  testing::Peer site("restls-many");
  ASSERT_TRUE(StartSite(site)) << site.Output();
  fixture::Front front("pw", site.Port(), Echo);
  auto config = Config("pw", "tls13", "120~40<1,300~100");
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 64; ++i)
    clients.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto c = DialThrough(front.Address(), config);
      if (!c.ok()) return c.error().Text();
      (*c)->SetDeadline(After(std::chrono::seconds(60)));
      const std::string text = "client " + std::to_string(i) + std::string(i * 100, 'x');
      if (Error e = (*c)->Write(testing::Bytes(text)).err) return e.Text();
      std::string got(text.size(), 0);
      auto r = net::ReadFull(
          **c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      (*c)->Close();
      if (r.err) return r.err.Text();
      return got == text ? "" : "garbled";
    }));
  for (auto& f : clients) EXPECT_EQ(f.get(), "");
  EXPECT_EQ(front.Switched(), 64);
}

// version-hint tls12 signs an X25519 key: a server that takes another curve meets a key the
// front cannot check, and the client says why it failed.
TEST(RestlsWire, Tls12OnAnotherCurveFailsClearly) {
  if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  testing::Peer site("restls-p256");
  ASSERT_TRUE(StartSite(site, {"-tls1_2", "-groups", "P-256"})) << site.Output();
  fixture::Front front("pw", site.Port(), Echo);
  auto c = DialThrough(front.Address(), Config("pw", "tls12"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), ErrNotRestls.Text() + ": the server chose a curve other than X25519");
  EXPECT_EQ(front.Switched(), 0);
}

TEST(RestlsNginx, PlainNginxFailsClearly) {
  if (!testing::HaveProgram("nginx")) TORVANE_SKIP_WITHOUT_PEER() << "nginx missing";
  testing::Peer nginx("restls-nginx");
  ASSERT_TRUE(StartNginx(nginx)) << nginx.Output();
  auto c = DialThrough("127.0.0.1:" + std::to_string(nginx.Port()), Config("pw", "tls13"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrNotRestls)) << c.error().Text();
}

TEST(RestlsSettings, CheckedOnce) {
  struct Case {
    RestlsOption o;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "h", "tls13", "", ""}, "restls: missing password"},
      {{"p", "", "tls13", "", ""}, "restls: missing host"},
      {{"p", "h", "", "", ""}, R"(restls: unknown version-hint "" (tls12 or tls13))"},
      {{"p", "h", "tls1.3", "", ""}, R"(restls: unknown version-hint "tls1.3" (tls12 or tls13))"},
      {{"p", "h", "tls13", "100,x", ""}, R"(restls: bad script line "x")"},
  };
  for (const Case& k : cases) {
    auto c = NewClientConfig(k.o);
    ASSERT_FALSE(c.ok()) << k.want;
    EXPECT_EQ(c.error().Text(), k.want);
  }
  // Without a client-fingerprint (or with one that names no hello) the hello is Chrome 106's.
  for (const std::string fp : {"", "none", "no-such-browser"}) {
    auto c = NewClientConfig({"p", "h", "tls12", "", fp});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->hello.extensions, tls::Chrome106Hello().extensions) << fp;
    EXPECT_FALSE((*c)->hello.shuffle_extensions);
    EXPECT_TRUE((*c)->tls12);
  }
  EXPECT_EQ(NewRestls(Background(), nullptr, nullptr).error().Text(), "restls: no client settings");
}

// The conformance suite over a client and the front's end of its stream.
net::conntest::ConnPair Pair() {
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<net::ConnPtr> q;
  };
  static auto* queue = new Queue;
  static testing::Peer* site = [] {
    auto* s = new testing::Peer("restls-conformance");
    if (!StartSite(*s)) return static_cast<testing::Peer*>(nullptr);
    return s;
  }();
  if (!site) return {};
  static fixture::Front* front = new fixture::Front("pw", site->Port(), [](net::ConnPtr c) {
    std::lock_guard lk(queue->mu);
    queue->q.push_back(std::move(c));
    queue->cv.notify_all();
  });
  auto c = DialThrough(front->Address(), Config("pw", "tls13", "100,200~10"));
  if (!c.ok()) return {};
  // The front switches on the client's first record.
  uint8_t one = 1;
  if ((*c)->Write({&one, 1}).err) return {};
  std::unique_lock lk(queue->mu);
  if (!queue->cv.wait_for(lk, std::chrono::seconds(60), [] { return !queue->q.empty(); }))
    return {};
  net::ConnPtr s = queue->q.front();
  queue->q.erase(queue->q.begin());
  lk.unlock();
  if (net::ReadFull(*s, {&one, 1}).err) return {};
  return {*c, s};
}

CONN_CONFORMANCE(Restls, {.make = Pair, .unavailable = []() -> std::string {
                            return testing::HaveProgram("openssl") ? "" : "openssl missing";
                          }});

}  // namespace
}  // namespace torvane::transport::restls::restls_test
