// ShadowTLS: our client through our front to real handshake servers (openssl s_server, nginx),
// the stream both ways in every version; what everyone else meets at the front (curl sees the
// real server's certificate and page, per name by the map; a wrong password reaches the real
// server); a version 3 client that meets no front fails after its request; strict mode
// refuses a TLS 1.2 server. The connections join the conformance suite.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <future>
#include <thread>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/shadowtls/data_conn.h"
#include "core/transport/shadowtls/records.h"
#include "core/transport/shadowtls/service.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/echo.h"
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

// Writes and reads back n bytes through an echoing front, in parallel.
void ExpectEcho(const net::ConnPtr& c, size_t n) { torvane::testing::ExpectPatternEcho(*c, n, 7); }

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
                      // P-256 alone: a HelloRetryRequest for the browser hello's shares.
                      VersionCase{3, {"-tls1_3", "-groups", "P-256"}, "chrome"},
                      VersionCase{2, {}, "firefox"}, VersionCase{2, {"-tls1_2"}, ""},
                      VersionCase{2, {"-tls1_3", "-groups", "P-256"}, "firefox"},
                      VersionCase{1, {"-tls1_2"}, "chrome"}),
    [](const auto& info) {
      std::string flags;
      for (const std::string& f : info.param.site_flags) {
        if (!flags.empty()) flags += "_";
        for (char ch : f.substr(f[0] == '-' ? 1 : 0))
          flags += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return "V" + std::to_string(info.param.version) + "_" + (flags.empty() ? "tls13" : flags) +
             (info.param.fingerprint.empty() ? "" : "_" + info.param.fingerprint);
    });

// A connection that keeps a copy of every byte read from it and written to it.
class Tap final : public net::ConnWrapper {
 public:
  struct Log {
    std::mutex mu;
    Bytes read, written;
    Bytes Read() {
      std::lock_guard lk(mu);
      return read;
    }
    Bytes Written() {
      std::lock_guard lk(mu);
      return written;
    }
  };
  Tap(net::ConnPtr inner, std::shared_ptr<Log> log)
      : ConnWrapper(std::move(inner)), log_(std::move(log)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    auto r = inner_->Read(p);
    std::lock_guard lk(log_->mu);
    log_->read.insert(log_->read.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(r.n));
    return r;
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    auto r = inner_->Write(p);
    std::lock_guard lk(log_->mu);
    log_->written.insert(log_->written.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(r.n));
    return r;
  }

 private:
  std::shared_ptr<Log> log_;
};

// The whole records of a byte stream, headers included (a cut record at the end is left out).
std::vector<ByteView> Records(const Bytes& b) {
  std::vector<ByteView> out;
  for (size_t at = 0; at + kHeaderSize <= b.size();) {
    const size_t n = kHeaderSize + (static_cast<size_t>(b[at + 3]) << 8 | b[at + 4]);
    if (at + n > b.size()) break;
    out.push_back(ByteView(b).subspan(at, n));
    at += n;
  }
  return out;
}

// The end of the first record of `records` at or after `from` that `pick` takes, as an offset in
// the stream (0 when none does), and that record's index in `at`.
template <class Pick>
size_t EndOf(const std::vector<ByteView>& records, size_t from, Pick pick, size_t& at) {
  size_t end = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    end += records[i].size();
    if (i >= from && pick(records[i])) {
      at = i;
      return end;
    }
  }
  return 0;
}

// Whether an application-data record opens with the tag of mac fed the rest of its body.
bool TagChecks(ByteView record, RunningHmac mac) {
  if (record[0] != kApplicationData || record.size() < kHeaderSize + kTagSize) return false;
  mac.Update(record.subspan(kHeaderSize + kTagSize));
  Bytes tag = mac.Digest(kTagSize);
  return std::equal(tag.begin(), tag.end(), record.begin() + kHeaderSize);
}

// A handshake server that wants a P-256 share, which our plain hello does not send (it sends
// X25519 alone): it answers the first hello with a HelloRetryRequest. Both ends key version 3
// by the random of the ServerHello that answers the second hello; the retry and the second
// hello pass the front unchanged.
TEST(ShadowTLSRetry, KeysComeFromTheServerHelloAfterTheRetry) {
  if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  testing::Peer site("shadowtls-retry");
  ASSERT_TRUE(StartSite(site, SiteLeaf(), {"-tls1_3", "-groups", "P-256"})) << site.Output();
  auto server_log = std::make_shared<Tap::Log>();
  ServiceConfig sc;
  sc.Version = 3;
  sc.Password = "front password";
  sc.Handshake = Loopback(site.Port());
  sc.Handshake.Dial = [server_log](const ContextPtr& ctx, const std::string& host,
                                   uint16_t p) -> Result<net::ConnPtr> {
    auto c = net::Dial(ctx, "tcp", host + ":" + std::to_string(p));
    if (!c.ok()) return c.error();
    return net::ConnPtr(std::make_shared<Tap>(*c, server_log));
  };
  sc.StrictMode = true;
  Front front(sc);

  ShadowTLSOption o;
  o.Version = 3;
  o.Password = "front password";
  o.Host = "site.test";
  o.Fingerprint = Pin(SiteLeaf().cert);
  auto client_log = std::make_shared<Tap::Log>();
  auto raw = net::Dial(Background(), "tcp", front.Address());
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  auto ctx = WithTimeout(Background(), std::chrono::seconds(30));
  auto c = NewShadowTLS(ctx.first, std::make_shared<Tap>(*raw, client_log), o);
  ctx.second();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(*c, (1 << 20) + 5);
  (*c)->Close();

  // What the client heard: the retry first, then (after a change_cipher_spec) the ServerHello.
  const Bytes heard = client_log->Read();
  const auto from_front = Records(heard);
  ASSERT_FALSE(from_front.empty());
  auto retry = ParseServerHelloRecord(from_front[0]);
  ASSERT_TRUE(retry && retry->retry) << "no HelloRetryRequest: the site did not ask for P-256";
  size_t sh_at = 0;
  const size_t sh_end = EndOf(
      from_front, 1,
      [](ByteView r) {
        auto sh = ParseServerHelloRecord(r);
        return sh && !sh->retry;
      },
      sh_at);
  ASSERT_NE(sh_end, 0u) << "no ServerHello after the retry";
  const Bytes random = ParseServerHelloRecord(from_front[sh_at])->random;
  ASSERT_FALSE(std::equal(random.begin(), random.end(), retry->random.begin()));

  // Relayed unchanged: the server's records up to that ServerHello, and the client's up to the
  // end of its second hello.
  const Bytes site_sent = server_log->Read();
  ASSERT_GE(site_sent.size(), sh_end);
  EXPECT_TRUE(
      std::equal(heard.begin(), heard.begin() + static_cast<ptrdiff_t>(sh_end), site_sent.begin()));
  const Bytes said = client_log->Written();
  const auto from_client = Records(said);
  size_t hello2_at = 0;
  const size_t hello2_end = EndOf(
      from_client, 1, [](ByteView r) { return r[0] == kHandshake; }, hello2_at);
  ASSERT_NE(hello2_end, 0u) << "no second hello";
  const Bytes site_heard = server_log->Written();
  ASSERT_GE(site_heard.size(), hello2_end);
  EXPECT_TRUE(std::equal(said.begin(), said.begin() + static_cast<ptrdiff_t>(hello2_end),
                         site_heard.begin()));

  // The front's mark on the site's first protected record, and the client's tag on its first
  // data record, are keyed by that ServerHello's random, not the retry's.
  size_t first_protected = 0;
  ASSERT_NE(EndOf(
                from_front, sh_at + 1, [](ByteView r) { return r[0] == kApplicationData; },
                first_protected),
            0u);
  const ByteView marked = from_front[first_protected];
  EXPECT_TRUE(TagChecks(marked, SeededMac(o.Password, random, "")));
  EXPECT_FALSE(TagChecks(marked, SeededMac(o.Password, retry->random, "")));
  size_t first_data = 0;
  EXPECT_NE(
      EndOf(
          from_client, hello2_at + 1,
          [&](ByteView r) { return TagChecks(r, SeededMac(o.Password, random, "C")); }, first_data),
      0u)
      << "no client record tagged under the ServerHello's random";
  for (size_t i = hello2_at + 1; i < from_client.size(); ++i)
    EXPECT_FALSE(TagChecks(from_client[i], SeededMac(o.Password, retry->random, "C")));
}

// Writes every handshake record after the first (the hello that answers a retry) as two
// records, each with half of the bytes, as a client may when its hello is long.
class SplitLaterHellos final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::IoResult Write(std::span<const uint8_t> p) override {
    pending_.insert(pending_.end(), p.begin(), p.end());
    Bytes out;
    size_t at = 0;
    for (ByteView r : Records(pending_)) {
      at += r.size();
      const size_t n = r.size() - kHeaderSize;
      if (r[0] != kHandshake || !seen_hello_ || n < 2) {
        seen_hello_ |= r[0] == kHandshake;
        out.insert(out.end(), r.begin(), r.end());
        continue;
      }
      for (ByteView half : {r.subspan(kHeaderSize, n / 2), r.subspan(kHeaderSize + n / 2)}) {
        uint8_t h[kHeaderSize];
        PutHeader(h, kHandshake, half.size());
        out.insert(out.end(), h, h + kHeaderSize);
        out.insert(out.end(), half.begin(), half.end());
      }
      ++split_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
    if (!out.empty())
      if (Error e = inner_->Write(out).err) return {0, e};
    return {p.size(), Error()};
  }
  int Split() const { return split_; }

 private:
  Bytes pending_;
  bool seen_hello_ = false;
  int split_ = 0;
};

// The front relays a second hello that spans records whole before it waits for the server.
TEST(ShadowTLSRetry, SecondHelloOverTwoRecords) {
  if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  testing::Peer site("shadowtls-retry");
  ASSERT_TRUE(StartSite(site, SiteLeaf(), {"-tls1_3", "-groups", "P-256"})) << site.Output();
  ServiceConfig sc;
  sc.Version = 3;
  sc.Password = "front password";
  sc.Handshake = Loopback(site.Port());
  sc.StrictMode = true;
  Front front(sc);
  ShadowTLSOption o;
  o.Version = 3;
  o.Password = "front password";
  o.Host = "site.test";
  o.SkipCertVerify = true;
  auto raw = net::Dial(Background(), "tcp", front.Address());
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  auto split = std::make_shared<SplitLaterHellos>(*raw);
  auto ctx = WithTimeout(Background(), std::chrono::seconds(30));
  auto c = NewShadowTLS(ctx.first, split, o);
  ctx.second();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(split->Split(), 1);
  ExpectEcho(*c, 100000);
  (*c)->Close();
}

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

// The running MAC is HMAC-SHA1 (RFC 2202's cases, one with a key longer than a block); a digest
// does not end it, and a tag that does not check leaves its state as it was.
TEST(ShadowTLSRecords, RunningHmacIsHmacSha1) {
  auto hex = [](const Bytes& b) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) out += {kHex[c >> 4], kHex[c & 15]};
    return out;
  };
  RunningHmac jefe("Jefe");
  jefe.Update(std::string_view("what do ya "));
  EXPECT_EQ(jefe.Digest().size(), 20u);  // read half-way: the MAC goes on
  jefe.Update(std::string_view("want for nothing?"));
  EXPECT_EQ(hex(jefe.Digest()), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  RunningHmac big(std::string(80, '\xaa'));
  big.Update(std::string_view("Test Using Larger Than Block-Size Key - Hash Key First"));
  EXPECT_EQ(hex(big.Digest()), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(big.Digest(4).size(), 4u);

  // CheckTagged: a body of tag and data.
  RunningHmac a("pw"), b("pw");
  const std::string data = "data of a record";
  Bytes body(kTagSize);
  a.Update(std::string_view(data));
  a.DigestTo(body.data(), kTagSize);
  body.insert(body.end(), data.begin(), data.end());
  Bytes wrong = body;
  wrong[0] ^= 1;
  EXPECT_FALSE(b.CheckTagged(wrong));
  EXPECT_TRUE(b.CheckTagged(body));  // the failed check changed nothing
  EXPECT_EQ(b.Digest(), a.Digest());
}

// The data stream of version 3 over an in-memory pipe: a read with room takes every record of a
// receive at once, small reads take the rest in order, and a record with a wrong tag ends the
// stream with bad_record_mac and the alert goes back.
// Version 3 data streams over the two ends of a connection: the client's on a, the front's on b.
std::pair<std::shared_ptr<DataConn>, std::shared_ptr<DataConn>> DataPair(net::ConnPtr a,
                                                                         net::ConnPtr b,
                                                                         uint8_t random_byte) {
  const Bytes random(kRandomSize, random_byte);
  DataConnConfig wc;
  wc.reader = std::make_shared<RecordReader>(a);
  wc.write_mac = SeededMac("pw", random, "C");
  wc.read_mac = SeededMac("pw", random, "S");
  DataConnConfig rc;
  rc.reader = std::make_shared<RecordReader>(b);
  rc.read_mac = SeededMac("pw", random, "C");
  rc.write_mac = SeededMac("pw", random, "S");
  return {std::make_shared<DataConn>(std::move(wc)), std::make_shared<DataConn>(std::move(rc))};
}

TEST(ShadowTLSRecords, DataStreamReadsWholeReceivesAndRefusesABadTag) {
  auto pipe = net::deadline::Pipe();
  net::ConnPtr a = pipe.first, b = pipe.second;
  auto ends = DataPair(a, b, 7);
  std::shared_ptr<DataConn> writer = ends.first, reader = ends.second;

  Bytes sent(48 * 1024 + 100);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + 5);
  auto w = std::async(std::launch::async, [&] { return writer->Write(sent).err; });
  Bytes got(64 * 1024);
  auto r = reader->Read(got);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, sent.size());  // three records, one read
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  EXPECT_FALSE(w.get());

  w = std::async(std::launch::async, [&] { return writer->Write(sent).err; });
  Bytes again;
  uint8_t small[700];
  while (again.size() < sent.size()) {
    auto s = reader->Read(std::span(small, again.empty() ? 1 : sizeof small));
    ASSERT_FALSE(s.err) << s.err.Text();
    again.insert(again.end(), small, small + s.n);
  }
  EXPECT_EQ(again, sent);
  EXPECT_FALSE(w.get());

  // A record whose tag does not check.
  Bytes forged(kHeaderSize + kTagSize + 10, 0);
  PutHeader(forged.data(), kApplicationData, kTagSize + 10);
  uint8_t alert[16];
  auto f = std::async(std::launch::async, [&] {
    a->Write(forged);
    return a->Read(alert);
  });
  auto bad = reader->Read(got);
  EXPECT_TRUE(Is(bad.err, ErrBadRecordMac)) << bad.err.Text();
  auto al = f.get();
  ASSERT_EQ(al.n, BadRecordMacAlert().size());
  EXPECT_TRUE(std::equal(alert, alert + al.n, BadRecordMacAlert().begin()));
  EXPECT_TRUE(Is(reader->Read(got).err, ErrBadRecordMac));  // and stays ended
}

// A busy version 3 stream (past the first MiB) opens its records ahead of the reader and
// writes behind the writer: the bytes arrive intact and in order; a deadline on a read that
// waits gives the timeout and the stream goes on after it; Close ends a waiting read at once.
TEST(ShadowTLSRecords, BusyStreamReadsAheadAndWritesBehind) {
  auto [a, b] = net::deadline::Pipe();
  auto ends = DataPair(a, b, 9);
  std::shared_ptr<DataConn> writer = ends.first, reader = ends.second;
  auto read_n = [&](size_t n) {
    Bytes out;
    std::vector<uint8_t> buf(50000);
    while (out.size() < n) {
      auto r = reader->Read(std::span(buf.data(), std::min(buf.size(), n - out.size())));
      if (r.err) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    return out;
  };
  Bytes sent(3 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 65536);
  auto w = std::async(std::launch::async, [&] { return writer->Write(sent).err; });
  EXPECT_TRUE(read_n(sent.size()) == sent);
  EXPECT_FALSE(w.get());

  ASSERT_FALSE(reader->SetReadDeadline(Now() + std::chrono::milliseconds(200)));
  uint8_t one[16];
  EXPECT_TRUE(reader->Read(one).err.Timeout());
  ASSERT_FALSE(reader->SetReadDeadline(kNoDeadline));
  const Bytes more(100000, 0x5a);
  w = std::async(std::launch::async, [&] { return writer->Write(more).err; });
  EXPECT_TRUE(read_n(more.size()) == more);
  EXPECT_FALSE(w.get());

  auto waiting = std::async(std::launch::async, [&] { return reader->Read(one); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reader->Close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().err);
  writer->Close();
}

// Records that arrive one at a time, small, while the reader of a busy stream does not read: the
// read-ahead stops once it holds its bound in memory (not in data, of which a small record
// brings little to a whole receive buffer), and every byte is still read in order after.
TEST(ShadowTLSRecords, ReadAheadOfSmallRecordsHoldsBoundedMemory) {
  auto [a, b] = net::deadline::Pipe();
  auto ends = DataPair(a, b, 11);
  std::shared_ptr<DataConn> writer = ends.first, reader = ends.second;
  std::vector<uint8_t> buf(64 * 1024);
  auto read_n = [&](size_t n, Bytes& out) {
    while (out.size() < n) {
      auto r = reader->Read(std::span(buf.data(), std::min(buf.size(), n - out.size())));
      if (r.err) return;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
  };
  const Bytes busy((1 << 20) + 4096, 0x11);
  auto w = std::async(std::launch::async, [&] { return writer->Write(busy).err; });
  Bytes got;
  read_n(busy.size(), got);  // past the first MiB: the records after it are read ahead
  ASSERT_EQ(got, busy);
  ASSERT_FALSE(w.get());

  constexpr size_t kRecords = 6000, kSize = 100;
  Bytes small(kRecords * kSize);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 13 + i / 251);
  auto ws = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < kRecords; ++i)
      if (Error e = writer->Write(ByteView(small).subspan(i * kSize, kSize)).err) return e;
    return Error();
  });
  // The writes stall once the read-ahead is full (the pipe hands each write to a read).
  size_t last = 0;
  ASSERT_TRUE(testing::Eventually([&] {
    const size_t held = reader->ReadAheadHeld();
    if (held == last && held > 0) return true;
    last = held;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  }));
  EXPECT_LE(reader->ReadAheadHeld(), 576u * 1024);
  Bytes rest;
  read_n(small.size(), rest);
  EXPECT_TRUE(rest == small);
  EXPECT_FALSE(ws.get());
  writer->Close();
  reader->Close();
}

// Over a loopback socket, whose queue the read-ahead asks before it waits: a bulk transfer comes
// whole (the reader woken for several receives at once while bytes stay queued), and so does
// each small answer after it that leaves the connection quiet (the reader is woken before the
// task waits, however little it holds).
TEST(ShadowTLSRecords, ReadAheadOverASocketHandsOverBeforeItWaits) {
  auto [a, b] = testing::TcpPair();
  ASSERT_TRUE(a && b);
  auto ends = DataPair(a, b, 13);
  std::shared_ptr<DataConn> writer = ends.first, reader = ends.second;
  // Reads n bytes in a task; a read that stalls is ended by closing the reader.
  auto start_read = [&](size_t n) {
    return std::async(std::launch::async, [&, n] {
      Bytes out;
      std::vector<uint8_t> buf(64 * 1024);
      while (out.size() < n) {
        auto r = reader->Read(std::span(buf.data(), std::min(buf.size(), n - out.size())));
        if (r.err) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      }
      return out;
    });
  };
  auto finish = [&](std::future<Bytes>& got) {
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) reader->Close();
    return got.get();
  };
  Bytes bulk(3 << 20);
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<uint8_t>(i * 11 + i / 4099);
  auto got = start_read(bulk.size());
  ASSERT_FALSE(writer->Write(bulk).err);
  EXPECT_TRUE(finish(got) == bulk);
  for (int i = 0; i < 5; ++i) {
    // The reader waits first (most often; the order only makes the hazard likelier).
    const Bytes answer(3000 + i, static_cast<uint8_t>(i + 1));
    got = start_read(answer.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(writer->Write(answer).err);
    ASSERT_TRUE(finish(got) == answer) << i;
  }
  writer->Close();
  reader->Close();
}

}  // namespace
}  // namespace torvane::transport::shadowtls::shadowtls_test
