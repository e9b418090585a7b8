// The engine's client against real TLS 1.3 servers on loopback: openssl s_server and
// gnutls-serv, each suite and group, every key type, HelloRetryRequest, ALPN, client
// certificates, resumption (TLS 1.3 tickets; TLS 1.2 tickets and session ids, also against
// nginx), KeyUpdate, the exporter, and the refusals of bad certificates.
#include "core/component/tls/conn.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "testing/bytes.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::tls::conn_test {
namespace {

using testpki::Issued;
using testpki::KeyType;

// Built on first use and never deleted: every leaf in these tests is issued from this one PKI, and
// no destructor runs for it at exit, when other statics may already be gone.
const testpki::PKI& Pki() {
  static const testpki::PKI* pki = new testpki::PKI();
  return *pki;
}

// Parsed once and shared by every configuration that BaseConfig makes.
std::shared_ptr<const RootStore> TestRoots() {
  static const std::shared_ptr<const RootStore> roots = *RootStore::FromPEM(Pki().CAPem());
  return roots;
}

// A TLS server program on loopback serving a status page (s_server -www, gnutls-serv --http).
class Server {
 public:
  enum Kind { OpenSSL, GnuTLS };
  // Writes the certificate, key and CA files into the peer's directory right away; the program
  // itself runs only from Start. Entries of extra are appended to the command line after the fixed
  // arguments.
  Server(Kind kind, const Issued& leaf, std::vector<std::string> extra = {}, bool www = true)
      : kind_(kind), www_(www) {
    cert_ = peer_.Dir().Write("cert.pem", leaf.cert);
    key_ = peer_.Dir().Write("key.pem", leaf.key);
    ca_ = peer_.Dir().Write("ca.pem", Pki().CAPem());
    extra_ = std::move(extra);
  }
  // Returns false when the program is not installed, so a test that asserts on it fails instead of
  // being skipped. The command line is built inside the callback because the port is known only
  // there.
  bool Start() {
    if (!testing::HaveProgram(kind_ == OpenSSL ? "openssl" : "gnutls-serv")) return false;
    return peer_.Start([&](uint16_t port) {
      std::vector<std::string> argv;
      // stdbuf -o0 turns off buffering of the server's output, so tests that poll Output() see
      // text while it is still running. With -www a GET is answered by a status page; -ign_eof
      // keeps s_server going at the end of its input.
      if (kind_ == OpenSSL)
        argv = {"stdbuf",
                "-o0",
                "openssl",
                "s_server",
                "-accept",
                "127.0.0.1:" + std::to_string(port),
                "-cert",
                cert_,
                "-key",
                key_,
                www_ ? "-www" : "-ign_eof"};
      else
        argv = {"gnutls-serv", "--http",        "-p", std::to_string(port), "--x509certfile",
                cert_,         "--x509keyfile", key_};
      // The entry "CA" stands for the path of the CA file, which a test cannot know when it lists
      // its arguments.
      for (auto& e : extra_) argv.push_back(e == "CA" ? ca_ : e);
      if (kind_ == OpenSSL && !www_) {
        // The echo mode ends at the end of its input: give it one that stays open.
        std::string line = "tail -f /dev/null |";
        // The arguments are joined by spaces without quoting, so in this mode none may hold a
        // space or a character special to the shell.
        for (auto& a : argv) line += " " + a;
        argv = {"sh", "-c", line};
      }
      return argv;
    });
  }
  uint16_t Port() const { return peer_.Port(); }
  std::string Output() const { return peer_.Output(); }

 private:
  Kind kind_;
  bool www_;
  testing::Peer peer_{"tls-server"};
  std::string cert_, key_, ca_;
  std::vector<std::string> extra_;
};

// Trusts the test CA alone and asks for localhost, a name the default leaf holds. Tests change
// single fields from here, so a failure points to the field they changed.
ClientConfig BaseConfig() {
  ClientConfig c;
  c.server_name = "localhost";
  c.roots = TestRoots();
  return c;
}

// Takes the configuration by value, so a test can alter its own and connect again. What it holds
// through a shared pointer, such as the session cache, is still common to the connections.
Result<std::shared_ptr<Conn>> Connect(uint16_t port, ClientConfig cfg) {
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!raw.ok()) return raw.error();
  auto c = Client(Background(), *raw, std::make_shared<ClientConfig>(std::move(cfg)));
  // Client leaves the raw connection open on failure. It is closed here so that a server that
  // handles one connection at a time can move on to the next.
  if (!c.ok()) (*raw)->Close();
  return c;
}

// One GET of the status page; the whole answer.
std::string Get(net::Conn& c) {
  // HTTP/1.0 without keep-alive makes the server close after its answer, so the end of the stream
  // marks the end of the page and no length has to be parsed.
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  auto w = c.Write(testing::Bytes(req));
  // A failure comes back as text in place of the page, so the caller's search fails and, where it
  // prints the page, shows why.
  if (w.err) return "write: " + w.err.Text();
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    // Appended before the error is looked at, so bytes that came together with the end are kept.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return out;
}

// One row pins the server to a suite and a group by their openssl names, and gives the numbers the
// client's state must then show.
struct SuiteCase {
  const char* suite;  // openssl name
  uint16_t id;
  const char* group;  // openssl name
  uint16_t group_id;
  bool retry;  // the plain hello sends an X25519 share only
};

// The server accepts just the row's suite and group, so the agreed values can come from nothing
// else. In the rows with retry set the client's only key share is for X25519, so the server has to
// answer with HelloRetryRequest, which did_hello_retry must record.
TEST(TLSEngine, EverySuiteAndGroupAgainstOpenSSL) {
  const SuiteCase cases[] = {
      {"TLS_AES_128_GCM_SHA256", suite::kAES128GCMSHA256, "X25519", group::kX25519, false},
      {"TLS_AES_256_GCM_SHA384", suite::kAES256GCMSHA384, "X25519", group::kX25519, false},
      {"TLS_CHACHA20_POLY1305_SHA256", suite::kChaCha20Poly1305SHA256, "X25519", group::kX25519,
       false},
      {"TLS_AES_128_GCM_SHA256", suite::kAES128GCMSHA256, "P-256", group::kP256, true},
      {"TLS_AES_256_GCM_SHA384", suite::kAES256GCMSHA384, "P-384", group::kP384, true},
      {"TLS_CHACHA20_POLY1305_SHA256", suite::kChaCha20Poly1305SHA256, "P-521", group::kP521, true},
      {"TLS_AES_128_GCM_SHA256", suite::kAES128GCMSHA256, "ffdhe2048", group::kFFDHE2048, true},
  };
  const Issued leaf = Pki().Leaf(KeyType::ECDSA256);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " " + c.group);
    Server s(Server::OpenSSL, leaf, {"-tls1_3", "-ciphersuites", c.suite, "-groups", c.group});
    ASSERT_TRUE(s.Start()) << s.Output();
    ClientConfig cfg = BaseConfig();
    // Added for this row alone. The server takes no other group here, so a hello without it would
    // leave the two sides nothing in common.
    if (c.group_id == group::kFFDHE2048) cfg.hello.groups.push_back(group::kFFDHE2048);
    auto conn = Connect(s.Port(), cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << s.Output();
    const ConnectionState st = (*conn)->State();
    EXPECT_EQ(st.version, kVersionTLS13);
    EXPECT_EQ(st.cipher_suite, c.id);
    EXPECT_EQ(st.group, c.group_id);
    EXPECT_EQ(st.did_hello_retry, c.retry);
    std::string page = Get(**conn);
    // The page shows the cipher as the server sees it, a check that does not depend on the
    // client's own State().
    EXPECT_NE(page.find(std::string("Cipher is ") + c.suite), std::string::npos) << page;
    (*conn)->Close();
  }
}

// The leaf's key type decides the algorithm the server signs the handshake with, so the four types
// exercise four kinds of signature check. Against two peers that makes eight handshakes, each
// pinned to TLS 1.3.
TEST(TLSEngine, EveryKeyTypeAgainstBothPeers) {
  for (KeyType t : {KeyType::ECDSA256, KeyType::ECDSA384, KeyType::RSA, KeyType::Ed25519}) {
    const Issued leaf = Pki().Leaf(t);
    for (auto kind : {Server::OpenSSL, Server::GnuTLS}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(t)) +
                   (kind == Server::OpenSSL ? " openssl" : " gnutls"));
      Server s(kind, leaf,
               kind == Server::GnuTLS
                   ? std::vector<std::string>{"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"}
                   : std::vector<std::string>{"-tls1_3"});
      ASSERT_TRUE(s.Start()) << s.Output();
      auto conn = Connect(s.Port(), BaseConfig());
      ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << s.Output();
      EXPECT_EQ((*conn)->State().version, kVersionTLS13);
      std::string page = Get(**conn);
      // Only "HTTP/1." is looked for, since the two servers' pages have different contents.
      EXPECT_NE(page.find("HTTP/1."), std::string::npos) << page;
      (*conn)->Close();
    }
  }
}

// Three suites with three groups make nine servers. In the priority string -CIPHER-ALL and
// -GROUP-ALL empty the lists before one name is added back, so a handshake on any other pair is
// impossible.
TEST(TLSEngine, GnuTLSSuitesAndGroups) {
  const Issued leaf = Pki().Leaf(KeyType::ECDSA256);
  const std::pair<const char*, uint16_t> suites[] = {
      {"+AES-128-GCM", suite::kAES128GCMSHA256},
      {"+AES-256-GCM", suite::kAES256GCMSHA384},
      {"+CHACHA20-POLY1305", suite::kChaCha20Poly1305SHA256}};
  const std::pair<const char*, uint16_t> groups[] = {{"+GROUP-X25519", group::kX25519},
                                                     {"+GROUP-SECP256R1", group::kP256},
                                                     {"+GROUP-SECP384R1", group::kP384}};
  for (const auto& [cipher, id] : suites) {
    for (const auto& [grp, gid] : groups) {
      SCOPED_TRACE(std::string(cipher) + grp);
      Server s(Server::GnuTLS, leaf,
               {"--priority", std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:") + cipher +
                                  ":-GROUP-ALL:" + grp});
      ASSERT_TRUE(s.Start()) << s.Output();
      auto conn = Connect(s.Port(), BaseConfig());
      ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << s.Output();
      EXPECT_EQ((*conn)->State().cipher_suite, id);
      EXPECT_EQ((*conn)->State().group, gid);
      EXPECT_NE(Get(**conn).find("HTTP/1."), std::string::npos);
      (*conn)->Close();
    }
  }
}

TEST(TLSEngine, RefusesBadCertificatesWithClearTexts) {
  struct Case {
    const char* what;
    Issued leaf;
    std::string server_name;
    const char* text;
  };
  // The two numbers are the start and end of validity in seconds from now: -7200 to -3600 ended an
  // hour ago, while -3600 to 3600 is valid now. In the last case only the issuer is wrong.
  const Case cases[] = {
      {"wrong name", Pki().Leaf(KeyType::ECDSA256), "example.com",
       "tls: failed to verify certificate: x509: certificate is valid for localhost, 127.0.0.1, "
       "not example.com"},
      {"expired", Pki().Leaf(KeyType::ECDSA256, "DNS:localhost", -7200, -3600), "localhost",
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: "
       "certificate has expired"},
      {"self-signed", Pki().Leaf(KeyType::ECDSA256, "DNS:localhost", -3600, 3600, true),
       "localhost",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server s(Server::OpenSSL, c.leaf, {"-tls1_3"});
    ASSERT_TRUE(s.Start()) << s.Output();
    ClientConfig cfg = BaseConfig();
    cfg.server_name = c.server_name;
    auto conn = Connect(s.Port(), cfg);
    ASSERT_FALSE(conn.ok());
    // Compared in full, so a change to the wording of these errors breaks the test.
    EXPECT_EQ(conn.error().Text(), c.text);
    // The server heard why (the alert goes out before the connection closes).
    EXPECT_TRUE(testing::Eventually([&] { return s.Output().find("alert") != std::string::npos; }))
        << s.Output();
  }
  // Skipping verification lets the same certificate through.
  Server s(Server::OpenSSL, cases[2].leaf, {"-tls1_3"});
  ASSERT_TRUE(s.Start());
  ClientConfig cfg = BaseConfig();
  // The name is still localhost and the leaf is the self-signed one, so the skipped check is all
  // that separates this from the third case.
  cfg.insecure_skip_verify = true;
  auto conn = Connect(s.Port(), cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  (*conn)->Close();
}

// disable_sni: openssl's trace of the hello shows no server_name extension, and the certificate
// is still checked against the configured name (a name it does not hold fails as without it).
TEST(TLSEngine, DisabledSniSendsNoServerNameAndStillChecksTheName) {
  struct Case {
    bool disable;
    const char* name;
    bool on_wire;
    const char* text;  // "" passes
  } cases[] = {
      {false, "localhost", true, ""},
      {true, "localhost", false, ""},
      {true, "example.com", false,
       "tls: failed to verify certificate: x509: certificate is valid for localhost, 127.0.0.1, "
       "not example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.disable << " " << c.name);
    Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256), {"-tls1_3", "-trace"});
    ASSERT_TRUE(s.Start()) << s.Output();
    ClientConfig cfg = BaseConfig();
    cfg.server_name = c.name;
    cfg.disable_sni = c.disable;
    auto conn = Connect(s.Port(), cfg);
    // A connection that succeeds counts as an empty text, so one comparison covers both the
    // passing and the failing rows. The whole error text has to match.
    EXPECT_EQ(conn.ok() ? std::string() : conn.error().Text(), c.text);
    if (conn.ok()) {
      EXPECT_NE(Get(**conn).find("HTTP/1.0 200"), std::string::npos);
      (*conn)->Close();
    }
    // The trace lists the hello's extensions by name once the hello has come.
    EXPECT_TRUE(testing::Eventually([&] {
      return s.Output().find("extension_type=supported_versions") != std::string::npos;
    })) << s.Output();
    // Looked at only after the wait above: before the trace is printed, a missing server_name
    // would prove nothing.
    EXPECT_EQ(s.Output().find("extension_type=server_name") != std::string::npos, c.on_wire);
  }
}

// The configured clock is wall time: certificates are checked at its Unix time (a leaf valid
// for the next hour passes at the real time and fails a day later or a day earlier).
TEST(TLSEngine, CertificatesAreCheckedAtTheConfiguredWallClock) {
  // Valid from an hour ago to an hour ahead. A day is 86400 seconds, far outside 3600 either way,
  // so the shifted clocks miss the window clearly even if the test runs slowly.
  Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256, "DNS:localhost", -3600, 3600), {});
  ASSERT_TRUE(s.Start()) << s.Output();
  struct Case {
    const char* what;
    Duration offset;
    const char* text;  // "" passes
  } cases[] = {
      {"now", Duration::zero(), ""},
      {"a day later", hours(24),
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: "
       "certificate has expired"},
      {"a day earlier", -hours(24),
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: "
       "certificate is not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientConfig cfg = BaseConfig();
    // The inner WallNow() takes no argument and reads the system clock, so the configured clock
    // does not call itself. The offset is copied into the function, which therefore does not
    // depend on the loop variable.
    cfg.clock = [offset = c.offset] { return WallNow() + offset; };
    auto conn = Connect(s.Port(), cfg);
    EXPECT_EQ(conn.ok() ? std::string() : conn.error().Text(), c.text);
    if (conn.ok()) (*conn)->Close();
  }
}

TEST(TLSEngine, AlpnClientCertificateAndExporter) {
  const Issued leaf = Pki().Leaf(KeyType::RSA);
  const Issued client = Pki().Leaf(KeyType::ECDSA256, "DNS:client");
  // With a capital V, -Verify makes the server insist on a client certificate, and -CAfile gives
  // it the CA to check that against. The server knows h2 alone, so h2 must be the protocol agreed.
  Server s(Server::OpenSSL, leaf, {"-tls1_3", "-alpn", "h2", "-Verify", "1", "-CAfile", "CA"});
  ASSERT_TRUE(s.Start()) << s.Output();
  ClientConfig cfg = BaseConfig();
  cfg.next_protos = {"h2", "http/1.1"};
  ClientCertificate cc;
  {
    // The chain holds just the leaf in DER form; the server already has the CA that issued it.
    cc.chain.push_back(torvane::testing::CertDer(client.cert));
    cc.key = torvane::testing::PrivateKeyOf(client.key);
  }
  cfg.certificate = cc;
  auto conn = Connect(s.Port(), cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << s.Output();
  EXPECT_EQ((*conn)->State().alpn, "h2");
  std::string page = Get(**conn);
  // The status page describes the certificate the server received, which shows that it was sent
  // and not merely configured.
  EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
  (*conn)->Close();
}

TEST(TLSEngine, ExporterMatchesOpenSSL) {
  // In its echo mode the server prints the connection and its keying material.
  Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256),
           {"-tls1_3", "-keymatexport", "EXPERIMENTAL-test", "-keymatexportlen", "32"},
           /*www=*/false);
  ASSERT_TRUE(s.Start()) << s.Output();
  auto conn = Connect(s.Port(), BaseConfig());
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << s.Output();
  ASSERT_FALSE((*conn)->Write(testing::Bytes("hello\n")).err);
  // Label and length have to equal the server's -keymatexport and -keymatexportlen, and no context
  // is given, or the two sides derive different bytes.
  auto km = (*conn)->ExportKeyingMaterial("EXPERIMENTAL-test", {}, 32);
  ASSERT_TRUE(km.ok());
  std::string hex;
  for (uint8_t b : *km) {
    char two[3];
    // openssl prints the material in upper-case hex with two digits a byte, so 0x0a has to become
    // "0A". The array holds two digits and the terminating null; 32 bytes give 64 digits to search
    // for.
    std::snprintf(two, sizeof(two), "%02X", b);
    hex += two;
  }
  EXPECT_TRUE(testing::Eventually([&] { return s.Output().find(hex) != std::string::npos; }))
      << hex << "\n"
      << s.Output();
  (*conn)->Close();
}

TEST(TLSEngine, KeyUpdateBothWays) {
  Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256), {"-tls1_3"});
  ASSERT_TRUE(s.Start()) << s.Output();
  auto conn = Connect(s.Port(), BaseConfig());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // An Error tests true when something failed, hence the ASSERT_FALSE.
  ASSERT_FALSE((*conn)->UpdateKeys(true));  // the server answers with its own KeyUpdate
  // Works only if both directions changed keys in step: the request is sealed under the client's
  // new write key, and what follows the server's own KeyUpdate opens under the new read key.
  EXPECT_NE(Get(**conn).find("HTTP/1.0 200"), std::string::npos);
  (*conn)->Close();
}

TEST(TLSEngine, ResumesWithTickets) {
  Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256), {"-tls1_3"});
  ASSERT_TRUE(s.Start()) << s.Output();
  auto [profile, found] = GetFingerprint("chrome_psk");
  ASSERT_TRUE(found);
  ClientConfig cfg = BaseConfig();
  cfg.hello = HelloLayoutFor(profile);
  // Connect copies the configuration, but the copies share this cache, which is how the second
  // connection finds what the first one stored.
  cfg.sessions = std::make_shared<SessionCache>();
  auto first = Connect(s.Port(), cfg);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_FALSE((*first)->State().resumed);
  Get(**first);  // reads the tickets that follow the handshake
  (*first)->Close();
  // The cache is looked up by server name. Checking it here separates a ticket that was never
  // stored from one the server turned down later.
  ASSERT_TRUE(cfg.sessions->Get("localhost").has_value());
  auto second = Connect(s.Port(), cfg);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_TRUE((*second)->State().resumed);
  // The server's page has to say so as well: resumed on its own is only the client's view.
  EXPECT_NE(Get(**second).find("Reused, TLSv1.3"), std::string::npos);
  (*second)->Close();
}

// What the adapters use: each TLSClientConfig keeps one session cache, so an adapter's second
// connection resumes (the server's status page says "Reused"); another adapter's configuration
// starts afresh.
TEST(TLSEngine, AdapterConfigurationsResumeTheirOwnSessions) {
  struct Case {
    const char* fingerprint;
    const char* version_flag;
    const char* version;
  } cases[] = {{"chrome_psk", "-tls1_3", "TLSv1.3"},
               {"chrome_psk", "-tls1_2", "TLSv1.2"},
               {"none", "-tls1_3", "TLSv1.3"},
               {"firefox", "-tls1_2", "TLSv1.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fingerprint) + " " + c.version);
    Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256), {c.version_flag});
    ASSERT_TRUE(s.Start()) << s.Output();
    TLSClientOptions o;
    o.ServerName = "localhost";
    o.ClientFingerprint = c.fingerprint;
    o.InsecureSkipVerify = true;  // the test CA is not among the system roots
    // Made from the same options, so the only thing that can keep their sessions apart is that
    // each configuration has a cache of its own.
    auto adapter = NewTLSClientConfig(o), other = NewTLSClientConfig(o);
    ASSERT_TRUE(adapter.ok() && other.ok());
    // Returns the page, or the error's text when dialing or the handshake fails. The searches
    // below then fail, since such a text holds neither "New" nor "Reused" with the version.
    auto page = [&](const TLSClientConfigPtr& config) {
      auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(s.Port()));
      if (!raw.ok()) return raw.error().Text();
      auto conn = TLSClientHandshake(Background(), *raw, config);
      if (!conn.ok()) {
        (*raw)->Close();
        return conn.error().Text();
      }
      std::string got = Get(**conn);
      (*conn)->Close();
      return got;
    };
    const std::string fresh = std::string("New, ") + c.version;
    const std::string reused = std::string("Reused, ") + c.version;
    // The order of these four calls matters. The first fills the adapter's cache, the next two
    // resume from it, which shows that a session is still there after one use, and the last runs
    // with the first cache already full, so sharing would show up as "Reused".
    EXPECT_NE(page(*adapter).find(fresh), std::string::npos);
    EXPECT_NE(page(*adapter).find(reused), std::string::npos);
    EXPECT_NE(page(*adapter).find(reused), std::string::npos);
    EXPECT_NE(page(*other).find(fresh), std::string::npos) << "a cache shared between adapters";
  }
}

// The leaf's key type is part of each row because the suite fixes it: an ECDHE-ECDSA suite needs
// an ECDSA key and an ECDHE-RSA suite an RSA key. With one suite and one group on the server,
// State() can show only the row's values.
TEST(TLSEngine, TLS12WithEveryECDHEAEADSuite) {
  struct Case {
    const char* openssl;
    uint16_t id;
    KeyType key;
    const char* group;
    uint16_t group_id;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", suite::kECDHEECDSAAES128GCMSHA256, KeyType::ECDSA256,
       "X25519", group::kX25519},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", suite::kECDHEECDSAAES256GCMSHA384, KeyType::ECDSA384,
       "P-256", group::kP256},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", suite::kECDHEECDSAChaCha20, KeyType::ECDSA256, "P-384",
       group::kP384},
      {"ECDHE-RSA-AES128-GCM-SHA256", suite::kECDHERSAAES128GCMSHA256, KeyType::RSA, "X25519",
       group::kX25519},
      {"ECDHE-RSA-AES256-GCM-SHA384", suite::kECDHERSAAES256GCMSHA384, KeyType::RSA, "P-521",
       group::kP521},
      {"ECDHE-RSA-CHACHA20-POLY1305", suite::kECDHERSAChaCha20, KeyType::RSA, "X25519",
       group::kX25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openssl);
    Server s(Server::OpenSSL, Pki().Leaf(c.key),
             {"-tls1_2", "-cipher", c.openssl, "-groups", c.group});
    ASSERT_TRUE(s.Start()) << s.Output();
    auto conn = Connect(s.Port(), BaseConfig());
    ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << s.Output();
    const ConnectionState st = (*conn)->State();
    EXPECT_EQ(st.version, kVersionTLS12);
    EXPECT_EQ(st.cipher_suite, c.id);
    EXPECT_EQ(st.group, c.group_id);
    std::string page = Get(**conn);
    // "New" also rules out a resumed session, in which the key exchange under test would not take
    // place.
    EXPECT_NE(page.find(std::string("New, TLSv1.2, Cipher is ") + c.openssl), std::string::npos)
        << page;
    (*conn)->Close();
  }
}

// Between the client and the server: hands the client whole records, XORing the first 16
// body bytes of the server's first protected record (after its change_cipher_spec, or its
// first application-data record) as a disguising front would; keeps what the client writes.
class MarkingConn final : public net::Conn {
 public:
  explicit MarkingConn(net::ConnPtr raw) : raw_(std::move(raw)) {}
  // Collects bytes in in_ until a record is complete, then moves it to out_ and serves the reader
  // from there. A small p gets part of a record, and the rest stays in out_ for the next call.
  net::IoResult Read(std::span<uint8_t> p) override {
    for (;;) {
      if (in_.size() >= 5) {
        // Five header bytes plus the big-endian length in bytes 3 and 4: 0x01 and 0x02 give 258,
        // so the record takes 263 bytes.
        const size_t len = 5 + (static_cast<size_t>(in_[3]) << 8 | in_[4]);
        if (in_.size() >= len) {
          Bytes rec(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(len));
          in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(len));
          // The first handshake record, the ServerHello, passes unchanged, hence the empty branch.
          // Later records of type 22 fall through and can be marked once a change_cipher_spec has
          // gone by: in TLS 1.2 the encrypted Finished keeps type 22, while TLS 1.3 sends
          // protected records as type 23.
          if (rec[0] == 22 && records_++ == 0) {
          } else if (rec[0] == 20) {
            after_ccs_ = true;
          } else if (!marked_ && (after_ccs_ || rec[0] == 23)) {
            marked_ = true;
            // XORs body byte i with 0x5a + i, from 0x5a up to 0x69. Doing it twice restores the
            // bytes, which is how the test's hook undoes it. The record needs at least 16 body
            // bytes, and a protected one has them, as its authentication tag alone is 16 long.
            for (size_t i = 0; i < 16; ++i) rec[5 + i] ^= static_cast<uint8_t>(0x5a + i);
          }
          out_.insert(out_.end(), rec.begin(), rec.end());
        }
      }
      if (!out_.empty()) {
        const size_t n = std::min(p.size(), out_.size());
        std::copy_n(out_.begin(), n, p.begin());
        out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(n));
        return {n, Error()};
      }
      uint8_t buf[4096];
      auto r = raw_->Read(buf);
      in_.insert(in_.end(), buf, buf + r.n);
      // Nothing read means the end or an error, which is passed on as it is. Otherwise the loop
      // goes round to see whether a record is complete now.
      if (r.n == 0) return {0, r.err};
    }
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // Keeps the client's side of the wire, so the test can find the ClientKeyExchange in it
    // afterwards.
    written.insert(written.end(), p.begin(), p.end());
    return raw_->Write(p);
  }
  Error Close() override { return raw_->Close(); }
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  Bytes written;

 private:
  net::ConnPtr raw_;
  Bytes in_, out_;
  int records_ = 0;
  bool after_ccs_ = false, marked_ = false;
};

// retry_record: the marked record opens only in the form the hook gives back, from the same
// state; without the hook (or when it declines) the handshake fails on it. ecdhe12_group: the
// TLS 1.2 ClientKeyExchange carries the key the hello was built with.
TEST(TLSEngine, DisguiseHooksRetryARecordAndMakeTheTLS12KeyEarly) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256), {version});
    ASSERT_TRUE(s.Start()) << s.Output();
    for (int mode = 0; mode < 3; ++mode) {  // 0 undoes the mark, 1 declines, 2 no hook
      auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(s.Port()));
      ASSERT_TRUE(raw.ok());
      auto marking = std::make_shared<MarkingConn>(*raw);
      auto cfg = std::make_shared<ClientConfig>(BaseConfig());
      cfg->ecdhe12_group = group::kX25519;
      Bytes early_public;
      // patch_hello sees the hello while it is being built, before any answer from the server. The
      // public key noted here is thus the one made early, to be compared with what is sent later.
      cfg->patch_hello = [&](ClientHelloBuild& h) {
        if (h.ecdhe12) early_public = h.ecdhe12->Public();
        return Error();
      };
      int offered = 0;
      if (mode < 2)
        cfg->retry_record = [&, mode](ByteView record) -> std::optional<Bytes> {
          ++offered;
          if (mode == 1) return std::nullopt;
          Bytes r(record.begin(), record.end());
          for (size_t i = 0; i < 16; ++i) r[5 + i] ^= static_cast<uint8_t>(0x5a + i);
          return r;
        };
      auto c = Client(Background(), marking, cfg);
      if (mode == 0) {
        ASSERT_TRUE(c.ok()) << c.error().Text();
        // One offer is the exact number: a single record is marked, and the other protected
        // records open at the first attempt and never reach the hook.
        EXPECT_EQ(offered, 1);
        EXPECT_NE(Get(**c).find("s_server"), std::string::npos);
      } else {
        ASSERT_FALSE(c.ok());
        // Both modes end in the same text, because a hook that declines leaves the first failure
        // standing. Only the count tells them apart.
        EXPECT_EQ(c.error().Text(), "tls: bad record MAC");
        EXPECT_EQ(offered, mode == 1 ? 1 : 0);
      }
      // An X25519 public key is 32 bytes long. The key has to exist under TLS 1.3 as well, since
      // the hello is built before the version is known.
      ASSERT_EQ(early_public.size(), 32u);
      if (std::string(version) == "-tls1_2") {
        // The ClientKeyExchange record: handshake type 16, then the public behind its length.
        const Bytes& w = marking->written;
        bool found = false;
        // Steps from record to record by 5 + len and stops when fewer than five bytes, not even a
        // header, are left.
        for (size_t at = 0; at + 5 <= w.size();) {
          const size_t len = static_cast<size_t>(w[at + 3]) << 8 | w[at + 4];
          // The key starts 10 bytes into the record: 5 of record header, 4 of handshake header
          // (the type and a three-byte length) and 1 for the length of the key.
          if (w[at] == 22 && len > 5 && w[at + 5] == 16)
            found = std::equal(early_public.begin(), early_public.end(), w.begin() + at + 10);
          at += 5 + len;
        }
        EXPECT_TRUE(found);
      }
      (*raw)->Close();
    }
  }
}

// One server, pinned to TLS 1.2, serves all the shapes in turn, so every one of them has to be
// able to fall back to that version.
TEST(TLSEngine, TLS12AgainstGnuTLSWithBrowserShapes) {
  Server g(Server::GnuTLS, Pki().Leaf(KeyType::ECDSA256),
           {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
  ASSERT_TRUE(g.Start()) << g.Output();
  for (const char* name : {"none", "chrome", "firefox", "safari", "android", "randomized"}) {
    SCOPED_TRACE(name);
    ClientConfig cfg = BaseConfig();
    cfg.hello = HelloLayoutFor(GetFingerprint(name).first);
    auto conn = Connect(g.Port(), cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << g.Output();
    EXPECT_EQ((*conn)->State().version, kVersionTLS12);
    EXPECT_NE(Get(**conn).find("HTTP/1."), std::string::npos);
    (*conn)->Close();
  }
}

TEST(TLSEngine, TLS12ClientCertificateAndExporter) {
  const Issued client = Pki().Leaf(KeyType::RSA, "DNS:client");
  Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256),
           {"-tls1_2", "-Verify", "1", "-CAfile", "CA", "-keymatexport", "EXPERIMENTAL-test",
            "-keymatexportlen", "20"},
           /*www=*/false);
  ASSERT_TRUE(s.Start()) << s.Output();
  ClientConfig cfg = BaseConfig();
  ClientCertificate cc;
  cc.chain.push_back(torvane::testing::CertDer(client.cert));
  cc.key = torvane::testing::PrivateKeyOf(client.key);
  cfg.certificate = cc;
  auto conn = Connect(s.Port(), cfg);
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << s.Output();
  ASSERT_FALSE((*conn)->Write(testing::Bytes("hello\n")).err);
  // 20 bytes, to match the server's -keymatexportlen, which makes 40 hex digits in its output. In
  // TLS 1.2 the exporter runs on the master secret, so this covers other code than the TLS 1.3
  // test.
  auto km = (*conn)->ExportKeyingMaterial("EXPERIMENTAL-test", {}, 20);
  ASSERT_TRUE(km.ok()) << km.error().Text();
  std::string hex;
  for (uint8_t v : *km) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02X", v);
    hex += two;
  }
  EXPECT_TRUE(testing::Eventually([&] { return s.Output().find(hex) != std::string::npos; }))
      << s.Output();
  // The server prints this for the certificate it demanded with -Verify.
  EXPECT_NE(s.Output().find("Client certificate"), std::string::npos) << s.Output();
  (*conn)->Close();
}

TEST(TLSEngine, OtherTLS12SuitesFailByName) {
  Server s(Server::OpenSSL, Pki().Leaf(KeyType::RSA),
           {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"});
  ASSERT_TRUE(s.Start()) << s.Output();
  ClientConfig cfg = BaseConfig();
  cfg.hello =
      HelloLayoutFor(GetFingerprint("chrome").first);  // offers the CBC suites as Chrome does
  auto conn = Connect(s.Port(), cfg);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(),
            "tls: server chose TLS 1.2 cipher suite 0xc013, which is not spoken here (TLS 1.2 "
            "needs ECDHE with "
            "AES-GCM or ChaCha20-Poly1305)");
  // A hello with TLS 1.3 alone refuses a TLS 1.2 server.
  cfg.hello = PlainHello();
  // With the one version removed that the server speaks, the handshake has to end in a version
  // error, not in the suite error above.
  cfg.hello.versions = {kVersionTLS13};
  Server t(Server::OpenSSL, Pki().Leaf(KeyType::RSA), {"-tls1_2"});
  ASSERT_TRUE(t.Start()) << t.Output();
  conn = Connect(t.Port(), cfg);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Text().find("protocol version"), std::string::npos) << conn.error().Text();
}

TEST(TLSEngine, EveryBrowserShapeCompletesAgainstBothPeers) {
  const Issued leaf = Pki().Leaf(KeyType::ECDSA256);
  // Both servers are started once and stay up for every shape; closing each connection lets the
  // next one be served.
  Server o(Server::OpenSSL, leaf, {"-tls1_3"});
  Server g(Server::GnuTLS, leaf, {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"});
  ASSERT_TRUE(o.Start()) << o.Output();
  ASSERT_TRUE(g.Start()) << g.Output();
  // Takes the names from the registry, so a fingerprint added there is tested without a change
  // here.
  for (const std::string& name : FingerprintNames()) {
    auto [profile, found] = GetFingerprint(name);
    ASSERT_TRUE(found) << name;
    for (Server* s : {&o, &g}) {
      SCOPED_TRACE(name + (s == &o ? " openssl" : " gnutls"));
      ClientConfig cfg = BaseConfig();
      cfg.hello = HelloLayoutFor(profile);
      auto conn = Connect(s->Port(), cfg);
      ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << s->Output();
      EXPECT_EQ((*conn)->State().version, kVersionTLS13);
      EXPECT_NE(Get(**conn).find("HTTP/1."), std::string::npos);
      (*conn)->Close();
    }
  }
}

// TLS 1.2 resumption against openssl s_server, by ticket and (tickets off) by session id, from
// the plain hello and a browser shape: the second and third connections take the abbreviated
// handshake and show the first one's certificate; a ticket or id the server does not know
// gives a full handshake, and the session it makes replaces the stale one.
TEST(TLSEngine, TLS12ResumesByTicketAndBySessionId) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    // Says which form of session to expect: a ticket, or a session id when the server runs with
    // -no_ticket.
    bool ticket;
  };
  const Case cases[] = {{"tickets", {"-tls1_2"}, true},
                        {"session ids", {"-tls1_2", "-no_ticket"}, false}};
  for (const auto& c : cases) {
    Server s(Server::OpenSSL, Pki().Leaf(KeyType::ECDSA256), c.server);
    ASSERT_TRUE(s.Start()) << s.Output();
    for (const char* shape : {"none", "chrome"}) {
      SCOPED_TRACE(std::string(c.name) + " " + shape);
      ClientConfig cfg = BaseConfig();
      cfg.hello = HelloLayoutFor(GetFingerprint(shape).first);
      cfg.sessions = std::make_shared<SessionCache>();
      auto first = Connect(s.Port(), cfg);
      ASSERT_TRUE(first.ok()) << first.error().Text() << "\n" << s.Output();
      // Kept as the reference for the resumed connections below.
      const ConnectionState full_state = (*first)->State();
      EXPECT_FALSE(full_state.resumed);
      EXPECT_NE(Get(**first).find("New, TLSv1.2"), std::string::npos);
      (*first)->Close();  // the server serves one connection at a time
      const auto kept = cfg.sessions->Get("localhost");
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->version, kVersionTLS12);
      // The two lines together demand exactly one form: with tickets on, a ticket and no session
      // id; with them off, the reverse.
      EXPECT_EQ(kept->ticket.empty(), !c.ticket);
      EXPECT_EQ(kept->session_id.empty(), c.ticket);
      // The second round shows that a resumed handshake leaves a session behind that can be used
      // again.
      for (int round = 0; round < 2; ++round) {
        auto again = Connect(s.Port(), cfg);
        ASSERT_TRUE(again.ok()) << again.error().Text() << "\n" << s.Output();
        const ConnectionState st = (*again)->State();
        EXPECT_TRUE(st.resumed) << round;
        EXPECT_EQ(st.version, kVersionTLS12);
        EXPECT_EQ(st.cipher_suite, full_state.cipher_suite);
        // An abbreviated handshake carries no certificate, so these can only have come from the
        // stored session.
        EXPECT_EQ(st.peer_certificates, full_state.peer_certificates);
        EXPECT_TRUE((*again)->ExportKeyingMaterial("EXPERIMENTAL-test", {}, 16).ok());
        EXPECT_NE(Get(**again).find("Reused, TLSv1.2"), std::string::npos) << round;
        (*again)->Close();
      }
      // A session the server does not know: a fresh one replaces it.
      Session stale = *cfg.sessions->Get("localhost");
      // A reference to whichever identifier is in use, so the loop below changes the session
      // itself. Flipping bits in every byte keeps the length but leaves a value the server cannot
      // recognise.
      Bytes& id = stale.ticket.empty() ? stale.session_id : stale.ticket;
      for (auto& b : id) b ^= 0x5a;
      cfg.sessions->Put("localhost", stale);
      auto full = Connect(s.Port(), cfg);
      ASSERT_TRUE(full.ok()) << full.error().Text() << "\n" << s.Output();
      // An unknown ticket or id is no error: the server goes on with a full handshake and the
      // client has to follow it.
      EXPECT_FALSE((*full)->State().resumed);
      EXPECT_NE(Get(**full).find("New, TLSv1.2"), std::string::npos);
      (*full)->Close();
      auto next = Connect(s.Port(), cfg);
      ASSERT_TRUE(next.ok()) << next.error().Text();
      // Resumes only if the full handshake put its new session in place of the altered one; had
      // that stayed, this would be a full handshake too.
      EXPECT_TRUE((*next)->State().resumed);
      (*next)->Close();
    }
  }
}

// nginx's answer names whether the session was reused ("r") or new (".").
std::vector<std::string> NginxTLS12(const testing::Peer& peer, uint16_t port, bool tickets) {
  const Issued leaf = Pki().Leaf(KeyType::RSA);
  const std::string cert = peer.Dir().Write("cert.pem", leaf.cert);
  const std::string key = peer.Dir().Write("key.pem", leaf.key);
  // The shared session cache is on in both modes, so with tickets off a session can still be
  // resumed by its id. Only TLS 1.2 is enabled, which keeps TLS 1.3 tickets out of the result.
  return testing::NginxCommand(
      peer,
      Format(" listen 127.0.0.1:%d ssl;\n  ssl_certificate %s;\n  ssl_certificate_key %s;\n"
             "  ssl_protocols TLSv1.2;\n  ssl_session_cache shared:resume:1m;\n"
             "  ssl_session_tickets %s;\n"
             "  location / { return 200 \"reused=$ssl_session_reused\\n\"; }\n",
             port, cert, key, tickets ? "on" : "off"),
      64);
}

// The first frame an HTTP/2 server sends after our preface: its type (4 is SETTINGS), or -1.
int FirstH2FrameType(net::Conn& c) {
  // The last 9 bytes are an empty SETTINGS frame: three length bytes of 0, type 4, no flags and
  // stream 0. The explicit 9 is needed because the string starts with a null, where the
  // constructor without a length would stop.
  static const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  if (c.Write(testing::Bytes(preface)).err) return -1;
  uint8_t head[9];
  if (net::ReadFull(c, head).err) return -1;
  // An HTTP/2 frame header is a three-byte length, then the type, so 00 00 12 04 gives 4. A type
  // is at most 255, so -1 cannot be mistaken for one.
  return head[3];
}

// The browser shapes against HTTP/2 servers: nghttpd (h2 only) and nginx (h2 and http/1.1, TLS
// 1.2 and 1.3, tickets on), ALPN as each hello offers it; "chrome_psk" resumes with nginx.
TEST(TLSEngine, BrowserShapesAgainstNghttpdAndNginx) {
  if (!testing::HaveProgram("nghttpd") || !testing::HaveProgram("nginx"))
    TORVANE_SKIP_WITHOUT_PEER() << "nghttpd (nghttp2-server) or nginx is not installed";
  testing::Peer nghttpd("nghttpd-tls");
  const Issued leaf = Pki().Leaf(KeyType::ECDSA256);
  const std::string cert = nghttpd.Dir().Write("cert.pem", leaf.cert);
  const std::string key = nghttpd.Dir().Write("key.pem", leaf.key);
  ASSERT_TRUE(nghttpd.Start([&](uint16_t port) {
    return std::vector<std::string>{"nghttpd", "-a", "127.0.0.1", std::to_string(port), key, cert};
  })) << nghttpd.Output();
  testing::Peer nginx("nginx-h2");
  ASSERT_TRUE(nginx.Start([&](uint16_t port) {
    return testing::NginxCommand(
        nginx,
        Format(" listen 127.0.0.1:%d ssl http2;\n  ssl_certificate %s;\n"
               "  ssl_certificate_key %s;\n  ssl_protocols TLSv1.2 TLSv1.3;\n"
               "  location / { return 200 \"via nginx $ssl_protocol\\n\"; }\n",
               port, cert, key),
        64);
  })) << nginx.Output();

  for (const char* shape :
       {"none", "chrome", "firefox", "safari", "randomized", "chrome_pq", "chrome_psk"}) {
    SCOPED_TRACE(shape);
    ClientConfig cfg = BaseConfig();
    cfg.hello = HelloLayoutFor(GetFingerprint(shape).first);
    // Both protocols are offered, so the check for h2 below also shows that the server's choice
    // came through.
    cfg.next_protos = {"h2", "http/1.1"};  // the plain hello's list; the shapes bring theirs
    // "randomized" may draw an ALPN list of http/1.1 alone; these servers are asked for h2.
    auto& alpn = cfg.hello.alpn;
    if (!alpn.empty() && std::find(alpn.begin(), alpn.end(), "h2") == alpn.end())
      alpn = {"h2", "http/1.1"};
    auto h2 = Connect(nghttpd.Port(), cfg);
    ASSERT_TRUE(h2.ok()) << h2.error().Text() << "\n" << nghttpd.Output();
    EXPECT_EQ((*h2)->State().alpn, "h2");
    EXPECT_EQ(FirstH2FrameType(**h2), 4);
    (*h2)->Close();

    // Set only now, after the nghttpd connection: both servers go by the name localhost, so with a
    // cache in place earlier a session from nghttpd would be offered to nginx.
    cfg.sessions = std::make_shared<SessionCache>();
    auto first = Connect(nginx.Port(), cfg);
    ASSERT_TRUE(first.ok()) << first.error().Text() << "\n" << nginx.Output();
    EXPECT_EQ((*first)->State().alpn, "h2");
    EXPECT_EQ(FirstH2FrameType(**first), 4);  // also reads the tickets that came before
    (*first)->Close();
    // http/1.1 alone (the WebSocket patch): a plain GET; with chrome_psk, resumed.
    BuildWebsocketHandshakeState(cfg.hello);
    // Set along with the patched layout, so that whichever list the hello is built from, http/1.1
    // is the only protocol offered.
    cfg.next_protos = {"http/1.1"};
    auto h1 = Connect(nginx.Port(), cfg);
    ASSERT_TRUE(h1.ok()) << h1.error().Text() << "\n" << nginx.Output();
    EXPECT_EQ((*h1)->State().alpn, "http/1.1");
    // The expected value comes from the layout itself: a session is resumed exactly when the hello
    // carries the pre_shared_key extension. The other shapes have a filled cache too and must
    // still do a full handshake.
    EXPECT_EQ((*h1)->State().resumed, Offered(cfg.hello.extensions, ext::kPreSharedKey));
    const std::string page = Get(**h1);
    // The version's last digit is left open because this nginx accepts both TLS 1.2 and 1.3.
    EXPECT_NE(page.find("via nginx TLSv1."), std::string::npos) << page;
    (*h1)->Close();
  }
}

TEST(TLSEngine, TLS12ResumesAgainstNginx) {
  if (!testing::HaveProgram("nginx")) TORVANE_SKIP_WITHOUT_PEER() << "nginx is not installed";
  for (bool tickets : {true, false}) {
    SCOPED_TRACE(tickets ? "tickets" : "session cache");
    testing::Peer nginx("nginx-resume");
    ASSERT_TRUE(nginx.Start([&](uint16_t port) { return NginxTLS12(nginx, port, tickets); }))
        << nginx.Output();
    ClientConfig cfg = BaseConfig();
    cfg.hello = HelloLayoutFor(GetFingerprint("firefox").first);
    cfg.sessions = std::make_shared<SessionCache>();
    // The first connection has nothing to resume and the two after it must both be resumed, so a
    // session that worked only once would fail the third.
    for (const char* want : {"reused=.", "reused=r", "reused=r"}) {
      auto conn = Connect(nginx.Port(), cfg);
      ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << nginx.Output();
      EXPECT_EQ((*conn)->State().version, kVersionTLS12);
      // The client's view has to agree with nginx's own answer, which is checked on the page
      // below.
      EXPECT_EQ((*conn)->State().resumed, std::string_view(want) == "reused=r");
      EXPECT_NE(Get(**conn).find(want), std::string::npos) << want;
      (*conn)->Close();
    }
    // With tickets off the stored session must have an empty ticket, which shows that the
    // resumptions above went by session id.
    EXPECT_EQ(cfg.sessions->Get("localhost")->ticket.empty(), !tickets);
  }
}

}  // namespace
}  // namespace torvane::tls::conn_test
