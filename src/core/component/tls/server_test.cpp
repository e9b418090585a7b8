// The engine's TLS 1.3 server against real clients on loopback (openssl s_client, gnutls-cli)
// and against the engine's own client: suites, groups with and without a retry, the hybrid
// share, ALPN, client certificates, and the connection conformance suite.
#include "core/component/tls/server.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/socket.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testpki_test.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/temp_dir.h"
#include "testing/tls/echo_server.h"

namespace torvane::tls::server_test {
namespace {

using testpki::Issued;
using testpki::KeyType;

// The one test CA, built on the first call and shared, so that a leaf issued in one test verifies
// against the CAPem() read in another. It is never deleted, so nothing that runs at exit can meet
// a destroyed PKI.
const testpki::PKI& Pki() {
  static const testpki::PKI* pki = new testpki::PKI();
  return *pki;
}

// The chain holds the leaf alone, so a client has to know the CA as a root. All else stays at the
// ServerConfig defaults: no ALPN answer, no client certificates, no tickets, and the four default
// groups.
ServerConfig ConfigFor(const Issued& leaf) {
  ServerConfig c;
  c.chain = {torvane::testing::CertDer(leaf.cert)};
  c.key = torvane::testing::PrivateKeyOf(leaf.key);
  return c;
}

using EchoServer = torvane::testing::TlsEchoServer;

// TCP connect, then the client handshake. The config is taken by value and moved into its own
// shared_ptr, so a caller may change its copy between dials. The session cache in it is itself a
// shared_ptr, though, so all the copies see the same tickets.
Result<std::shared_ptr<Conn>> Dial(uint16_t port, ClientConfig cfg) {
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!raw.ok()) return raw.error();
  auto c = Client(Background(), *raw, std::make_shared<ClientConfig>(std::move(cfg)));
  // No Conn exists to own the socket after a failed handshake, so it is closed here.
  if (!c.ok()) (*raw)->Close();
  return c;
}

ClientConfig Trusting() {
  ClientConfig c;
  c.server_name = "localhost";
  c.roots = *RootStore::FromPEM(Pki().CAPem());
  return c;
}

std::string Echo(Conn& c, const std::string& text) { return torvane::testing::RoundTrip(c, text); }

// Three keys by three suites by three groups: 27 handshakes, nine on each key's server. The suite
// and the group are pinned on the client's side, so the server has no other choice to fall back
// to.
TEST(TLSServer, OpenSSLClientEverySuiteAndGroup) {
  testing::TempDir dir("tls-server");
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  for (KeyType key : {KeyType::ECDSA256, KeyType::RSA, KeyType::Ed25519}) {
    EchoServer server(ConfigFor(Pki().Leaf(key)));
    for (const char* suite :
         {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
      for (const char* group : {"X25519", "P-256", "P-384"}) {
        SCOPED_TRACE(std::string(suite) + " " + group + " key " +
                     std::to_string(static_cast<int>(key)));
        // -verify_return_error makes a bad chain end the handshake instead of being just reported,
        // and -ign_eof keeps s_client reading after printf's input ends, so that the echo can
        // still arrive. The h2 offer meets a server without protocols, which must leave ALPN
        // unanswered and carry on.
        auto r = testing::Run("printf 'ping\\n' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(server.Port()) + " -servername localhost -CAfile " +
                              ca + " -verify_return_error -tls1_3 -ciphersuites " + suite +
                              " -groups " + group + " -alpn h2 -ign_eof 2>&1");
        EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos)
            << r.out << server.LastError();
        EXPECT_NE(r.out.find(std::string("Cipher is ") + suite), std::string::npos) << r.out;
        // s_client does not print its own input, so a line that starts with "ping" is the server's
        // echo: application data went both ways.
        EXPECT_NE(r.out.find("\nping"), std::string::npos) << r.out;
      }
    }
  }
}

TEST(TLSServer, GnuTLSClient) {
  testing::TempDir dir("tls-server");
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  EchoServer server(ConfigFor(Pki().Leaf(KeyType::ECDSA256)));
  // -GROUP-ALL empties the list before one group is added back, so each run offers exactly one.
  // SECP256R1 and SECP384R1 are the other names of P-256 and P-384.
  for (const char* group : {"+GROUP-X25519", "+GROUP-SECP256R1", "+GROUP-SECP384R1"}) {
    SCOPED_TRACE(group);
    auto r = testing::Run("printf 'ping\\n' | timeout 10 gnutls-cli --x509cafile " + ca + " -p " +
                          std::to_string(server.Port()) +
                          " --priority NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:" + group +
                          " localhost 2>&1");
    EXPECT_NE(r.out.find("Handshake was completed"), std::string::npos)
        << r.out << server.LastError();
    EXPECT_NE(r.out.find("TLS1.3"), std::string::npos) << r.out;
  }
}

TEST(TLSServer, EngineClientGroupsRetryAndHybrid) {
  EchoServer server(ConfigFor(Pki().Leaf(KeyType::ECDSA384)));
  struct Case {
    // Picks the hello layout; shares, when not empty, then replaces the groups that layout sends
    // key shares for.
    const char* fingerprint;
    std::vector<uint16_t> shares;
    // The group both sides must end on, which after a retry differs from the one first shared.
    uint16_t group;
    bool retry;
  };
  // The server runs with the default groups. In the first three rows a share for a served group is
  // already in the first hello, so no retry is due; in the last row the one share is of no use,
  // and the handshake needs a second hello.
  const Case cases[] = {
      {"none", {group::kX25519}, group::kX25519, false},
      {"chrome", {}, group::kX25519MLKEM768, false},
      {"none", {group::kP384}, group::kP384, false},
      {"none", {group::kP521}, group::kX25519, true},  // P-521 is not served: a retry for X25519
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fingerprint) + " " + std::to_string(c.group));
    ClientConfig cfg = Trusting();
    cfg.hello = HelloLayoutFor(GetFingerprint(c.fingerprint).first);
    // The chrome row leaves shares empty on purpose: its hybrid share has to come from the layout
    // itself.
    if (!c.shares.empty()) cfg.hello.key_share_groups = c.shares;
    auto conn = Dial(server.Port(), cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / " << server.LastError();
    EXPECT_EQ((*conn)->State().group, c.group);
    // Without this check an unneeded retry would pass unseen, since the group and the echo would
    // come out the same.
    EXPECT_EQ((*conn)->State().did_hello_retry, c.retry);
    EXPECT_EQ(Echo(**conn, "hello"), "hello");
    (*conn)->Close();
  }
}

// One server, three dials: no certificate, a good certificate, then a good certificate with no
// common protocol. Each dial changes one thing in the same client config, so the result can be put
// down to that change.
TEST(TLSServer, AlpnAndClientCertificates) {
  ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::RSA));
  cfg.next_protos = {"h2", "http/1.1"};
  cfg.client_auth = ClientAuth::RequireAndVerify;
  cfg.client_roots = *RootStore::FromPEM(Pki().CAPem());
  EchoServer server(cfg);
  ClientConfig client = Trusting();
  // The reverse of the server's order, so that "h2" below can only come from the server's
  // preference.
  client.next_protos = {"http/1.1", "h2"};
  // Without a certificate the server refuses, and says why.
  auto refused = Dial(server.Port(), client);
  // In TLS 1.3 the client is done once it has sent its own Finished, before the server has judged
  // the empty certificate message. Dial can therefore succeed, and the refusal then arrives as an
  // alert on the first Read.
  if (refused.ok()) {
    uint8_t b[1];
    auto r = (*refused)->Read(b);
    EXPECT_EQ(r.err.Text(), "remote error: tls: certificate required");
    (*refused)->Close();
  }
  // Issued by the same CA that client_roots holds, which is what lets RequireAndVerify accept it.
  const Issued mine = Pki().Leaf(KeyType::ECDSA256, "DNS:client");
  client.certificate = ClientCertificate{{torvane::testing::CertDer(mine.cert)},
                                         torvane::testing::PrivateKeyOf(mine.key)};
  auto conn = Dial(server.Port(), client);
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / " << server.LastError();
  EXPECT_EQ((*conn)->State().alpn, "h2");  // the server's preference
  EXPECT_EQ(Echo(**conn, "with a certificate"), "with a certificate");
  // The client sent its leaf alone, so the server keeps a chain of one.
  EXPECT_EQ(server.LastState().peer_certificates.size(), 1u);
  (*conn)->Close();
  // ALPN without overlap is no_application_protocol.
  client.next_protos = {"spdy/3"};
  // The ALPN choice is made on the ClientHello, before the server's flight, so this refusal fails
  // Dial itself and not a later Read.
  auto none = Dial(server.Port(), client);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "remote error: tls: no application protocol");
}

TEST(TLSServer, TLS12ClientsOpenSSLGnuTLSAndTheEngine) {
  testing::TempDir dir("tls-server");
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  struct Case {
    KeyType key;
    const char* suite;
  };
  // In TLS 1.2 the suite names the signature type, so an ECDHE-ECDSA suite needs the EC key and an
  // ECDHE-RSA suite the RSA key. Hence a new server with a matching leaf for each row.
  for (const Case& c : {Case{KeyType::ECDSA256, "ECDHE-ECDSA-AES128-GCM-SHA256"},
                        Case{KeyType::ECDSA256, "ECDHE-ECDSA-CHACHA20-POLY1305"},
                        Case{KeyType::RSA, "ECDHE-RSA-AES256-GCM-SHA384"},
                        Case{KeyType::RSA, "ECDHE-RSA-CHACHA20-POLY1305"}}) {
    SCOPED_TRACE(c.suite);
    EchoServer server(ConfigFor(Pki().Leaf(c.key)));
    auto r = testing::Run("printf 'ping\n' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(server.Port()) + " -servername localhost -CAfile " + ca +
                          " -verify_return_error -tls1_2 -cipher " + c.suite + " -ign_eof 2>&1");
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos)
        << r.out << server.LastError();
    EXPECT_NE(r.out.find(std::string("Cipher is ") + c.suite), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nping"), std::string::npos) << r.out;
    // GnuTLS is held to the version but not to the suite: it settles on whichever one both sides
    // support with this key.
    auto g = testing::Run("printf 'ping\n' | timeout 10 gnutls-cli --x509cafile " + ca + " -p " +
                          std::to_string(server.Port()) +
                          " --priority NORMAL:-VERS-ALL:+VERS-TLS1.2 localhost 2>&1");
    EXPECT_NE(g.out.find("Handshake was completed"), std::string::npos)
        << g.out << server.LastError();
    EXPECT_NE(g.out.find("TLS1.2"), std::string::npos) << g.out;
  }
  // The engine's client held to 1.2, with a client certificate and the exporter on both ends.
  ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
  cfg.client_auth = ClientAuth::RequireAndVerify;
  cfg.client_roots = *RootStore::FromPEM(Pki().CAPem());
  EchoServer server(cfg);
  ClientConfig client = Trusting();
  // Offering 1.2 alone makes the server take its TLS 1.2 path although it would prefer 1.3.
  client.hello.versions = {kVersionTLS12};
  const Issued mine = Pki().Leaf(KeyType::RSA, "DNS:client");
  client.certificate = ClientCertificate{{torvane::testing::CertDer(mine.cert)},
                                         torvane::testing::PrivateKeyOf(mine.key)};
  // Unlike TLS 1.3, a full 1.2 handshake ends with the server's Finished, which follows its check
  // of the client's certificate. Success here already means that the certificate was accepted.
  auto conn = Dial(server.Port(), client);
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / " << server.LastError();
  EXPECT_EQ((*conn)->State().version, kVersionTLS12);
  EXPECT_EQ(Echo(**conn, "twelve"), "twelve");
  EXPECT_EQ(server.LastState().peer_certificates.size(), 1u);
  (*conn)->Close();
}

// Makes a connected pair over loopback, the client's end first, or an empty pair when a step
// fails. The two configs are static, so the certificate is issued once and shared by all the
// pairs.
net::conntest::ConnPair EnginePair() {
  static const auto server =
      std::make_shared<const ServerConfig>(ConfigFor(Pki().Leaf(KeyType::ECDSA256)));
  static const auto client = [] {
    auto c = std::make_shared<ClientConfig>();
    c->server_name = "localhost";
    // The pair is for testing the connection's behaviour, so no roots are set and the chain is not
    // checked.
    c->insecure_skip_verify = true;
    return std::shared_ptr<const ClientConfig>(c);
  }();
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return {};
  // The server's side needs its own thread: Client blocks until the server answers, so running
  // both handshakes in turn on one thread would never finish.
  auto accepted = std::async(std::launch::async, [&] {
    auto a = (*ln)->Accept();
    // The error is wrapped by hand because both arms of the conditional must have the same Result
    // type.
    return a.ok() ? Server(Background(), *a, server) : Result<std::shared_ptr<Conn>>(a.error());
  });
  auto raw = net::Dial(Background(), "tcp", (*ln)->Address().String());
  if (!raw.ok()) return {};
  auto c = Client(Background(), *raw, client);
  // Waits for the server's result even if the client failed, so that the thread is finished with
  // the listener before it is closed.
  auto s = accepted.get();
  (*ln)->Close();
  if (!c.ok() || !s.ok()) return {};
  return {net::ConnPtr(*c), net::ConnPtr(*s)};
}

CONN_CONFORMANCE(EngineClientAndServer, {.make = EnginePair});

// --- session tickets ---

ClientConfig Resuming() {
  // A client that offers a kept ticket. Each call makes a new, empty cache, so two such clients
  // share no tickets; repeated dials with one of them do, because copies of the config point to
  // the same cache.
  ClientConfig c = Trusting();
  c.hello = HelloLayoutFor(GetFingerprint("chrome_psk").first);
  c.sessions = std::make_shared<SessionCache>();
  return c;
}

// One connection that echoes (so that the tickets after the handshake are read); its state.
ConnectionState EchoOnce(uint16_t port, const ClientConfig& cfg, const std::string& server_error) {
  auto conn = Dial(port, cfg);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().Text()) << " / " << server_error;
  // GoogleTest's ASSERT macros need a void function, so failure is recorded with EXPECT and left
  // by hand. The caller then gets a default state.
  if (!conn.ok()) return {};
  EXPECT_EQ(Echo(**conn, "again"), "again");
  ConnectionState st = (*conn)->State();
  (*conn)->Close();
  return st;
}

// ALPN is chosen alike in both versions: the server's first protocol the client offers, none
// when either side names none, and no overlap refused with no_application_protocol.
TEST(TLSServer, AlpnChoiceInBothVersions) {
  struct Case {
    std::vector<std::string> server, client;
    // An empty string is different from nullptr: the handshake succeeds with no protocol chosen.
    const char* chosen;  // nullptr: the handshake is refused
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {{"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, {}, ""},
      {{}, {"h2"}, ""},
      {{"h2", "http/1.1"}, {"spdy/3", "h3"}, nullptr},
  };
  // Five rows in two versions make ten handshakes. ALPN is answered in different messages in 1.2
  // and 1.3, so one version passing says little about the other.
  for (uint16_t version : {kVersionTLS12, kVersionTLS13})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(version) + " client offers " + std::to_string(c.client.size()));
      ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
      cfg.next_protos = c.server;
      EchoServer server(cfg);
      ClientConfig client = Trusting();
      client.hello = HelloLayoutFor(GetFingerprint("firefox").first);
      client.hello.versions = {version};
      client.hello.alpn = c.client;  // the browser's own list would stand otherwise
      client.next_protos = c.client;
      auto conn = Dial(server.Port(), client);
      if (!c.chosen) {
        ASSERT_FALSE(conn.ok());
        EXPECT_EQ(conn.error().Text(), "remote error: tls: no application protocol");
        continue;
      }
      ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / " << server.LastError();
      EXPECT_EQ((*conn)->State().version, version);
      EXPECT_EQ((*conn)->State().alpn, c.chosen);
      EXPECT_EQ(Echo(**conn, "alpn"), "alpn");
      // Both ends must record the same choice; the client's state alone would not show a server
      // that answered one protocol and stored another.
      EXPECT_EQ(server.LastState().alpn, c.chosen);
      (*conn)->Close();
    }
}

TEST(TLSServer, ResumesWithItsTicketsOpenSSLAndGnuTLSClients) {
  testing::TempDir dir("tls-server-resume");
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  const std::string session = dir / "session.pem";
  ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
  cfg.session_tickets = std::make_shared<TicketSealer>();
  EchoServer server(cfg);
  // The order matters: the first run writes the session file with -sess_out and the second reads
  // it with -sess_in. The flag is also the expected value of resumed.
  for (bool again : {false, true}) {
    SCOPED_TRACE(again);
    // TLS 1.3 tickets come after the handshake, so -ign_eof has a second use here: s_client must
    // stay long enough to receive one and save it.
    auto r = testing::Run("printf 'ping\\n' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(server.Port()) + " -servername localhost -CAfile " + ca +
                          " -verify_return_error -tls1_3 -ign_eof " +
                          (again ? "-sess_in " : "-sess_out ") + session + " 2>&1");
    EXPECT_NE(r.out.find(again ? "Reused, TLSv1.3" : "New, TLSv1.3"), std::string::npos)
        << r.out << server.LastError();
    EXPECT_NE(r.out.find("\nping"), std::string::npos) << r.out;
    EXPECT_EQ(server.LastState().resumed, again);
  }
  // GnuTLS's client connects twice and offers the first connection's ticket the second time.
  auto r = testing::Run("printf 'ping\\n' | timeout 10 gnutls-cli --x509cafile " + ca + " -p " +
                        std::to_string(server.Port()) +
                        " --priority NORMAL:-VERS-ALL:+VERS-TLS1.3 --resume localhost 2>&1");
  EXPECT_NE(r.out.find("This is a resumed session"), std::string::npos)
      << r.out << server.LastError();
  EXPECT_TRUE(server.LastState().resumed);
}

TEST(TLSServer, ResumesWithItsTicketsEngineClient) {
  auto sealer = std::make_shared<TicketSealer>();
  struct Case {
    const char* name;
    std::vector<uint16_t> groups;  // the server's; P-384 alone makes the client retry
  };
  // The retry row covers the harder binder: after a HelloRetryRequest it is computed over the
  // first hello's hash and the request as well as the new hello, so a server that left those out
  // would refuse its own ticket.
  const Case cases[] = {{"first share", {group::kX25519}}, {"after a retry", {group::kP384}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::RSA));
    cfg.groups = c.groups;
    cfg.session_tickets = sealer;
    EchoServer server(cfg);
    ClientConfig client = Resuming();
    // The sealer is shared between the rows but the client's cache is new, so the first connection
    // has nothing to offer and must be a full handshake.
    const ConnectionState first = EchoOnce(server.Port(), client, server.LastError());
    EXPECT_FALSE(first.resumed);
    ASSERT_TRUE(client.sessions->Get("localhost").has_value());
    const ConnectionState second = EchoOnce(server.Port(), client, server.LastError());
    EXPECT_TRUE(second.resumed);
    EXPECT_TRUE(server.LastState().resumed);
    // The ticket does not spare the retry: the resumed handshake still does a key exchange, and
    // with P-384 as the server's one group the client has to be asked for that share again.
    EXPECT_EQ(second.did_hello_retry, c.groups[0] == group::kP384);
  }
}

// TLS 1.2 tickets: openssl s_client saves the session and brings it back ("Reused"), gnutls-cli
// resumes its own second connection, and a client that offers only the session's id gets a full
// handshake.
TEST(TLSServer, TLS12ResumesWithItsTicketsOpenSSLAndGnuTLSClients) {
  testing::TempDir dir("tls-server-resume12");
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  const std::string session = dir / "session.pem";
  ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
  cfg.session_tickets = std::make_shared<TicketSealer>();
  EchoServer server(cfg);
  auto s_client = [&](const std::string& args) {
    return testing::Run("printf 'ping\\n' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                        std::to_string(server.Port()) + " -servername localhost -CAfile " + ca +
                        " -verify_return_error -tls1_2 -ign_eof " + args + " 2>&1")
        .out;
  };
  struct Step {
    const char* args;
    const char* want;
    bool resumed;
  };
  // The steps depend on each other: the first saves the session that the other three load. The
  // last one offers the same session with its ticket held back, which leaves just the id.
  const Step steps[] = {
      {"-sess_out SESSION", "New, TLSv1.2", false},
      {"-sess_in SESSION", "Reused, TLSv1.2", true},
      {"-sess_in SESSION", "Reused, TLSv1.2", true},           // the ticket keeps working
      {"-no_ticket -sess_in SESSION", "New, TLSv1.2", false},  // no session-id cache here
  };
  for (const auto& step : steps) {
    std::string args = step.args;
    // SESSION stands for the path, known only at run time; 7 is its length. "-sess_in SESSION"
    // becomes "-sess_in " and the path of session.pem.
    if (auto at = args.find("SESSION"); at != std::string::npos) args.replace(at, 7, session);
    SCOPED_TRACE(step.args);
    const std::string out = s_client(args);
    EXPECT_NE(out.find(step.want), std::string::npos) << out << server.LastError();
    EXPECT_NE(out.find("\nping"), std::string::npos) << out;
    // Checked on the server's side too, so that the client's "Reused" or "New" is not the sole
    // evidence.
    EXPECT_EQ(server.LastState().resumed, step.resumed);
    EXPECT_EQ(server.LastState().version, kVersionTLS12);
  }
  auto r = testing::Run("printf 'ping\\n' | timeout 10 gnutls-cli --x509cafile " + ca + " -p " +
                        std::to_string(server.Port()) +
                        " --priority NORMAL:-VERS-ALL:+VERS-TLS1.2 --resume localhost 2>&1");
  EXPECT_NE(r.out.find("This is a resumed session"), std::string::npos)
      << r.out << server.LastError();
  EXPECT_TRUE(server.LastState().resumed);
}

// The engine's client held to TLS 1.2: its second and third connections resume (the same
// suite, keys from the kept master secret); the cases that must not resume fall back to a
// full handshake that the client does not mistake for a resumed one.
TEST(TLSServer, TLS12ResumesWithItsTicketsEngineClient) {
  auto sealer = std::make_shared<TicketSealer>();
  ServerConfig base = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
  base.session_tickets = sealer;
  base.next_protos = {"h2", "http/1.1"};
  // Each call gives a client with an empty cache of its own, so that a case below starts with just
  // the session put into it.
  auto tls12 = [] {
    ClientConfig c = Trusting();
    c.hello = HelloLayoutFor(GetFingerprint("firefox").first);
    c.hello.versions = {kVersionTLS12};
    c.sessions = std::make_shared<SessionCache>();
    return c;
  };
  {
    EchoServer server(base);
    ClientConfig client = tls12();
    // The first connection has an empty cache and fills it. The third shows that a resumed
    // connection leaves a session behind that can be used again.
    for (bool resumed : {false, true, true}) {
      const ConnectionState st = EchoOnce(server.Port(), client, server.LastError());
      EXPECT_EQ(st.version, kVersionTLS12);
      EXPECT_EQ(st.resumed, resumed);
      EXPECT_EQ(st.alpn, "h2");
      EXPECT_EQ(server.LastState().resumed, resumed);
      EXPECT_EQ(server.LastState().alpn, "h2");
    }
    // Shows that the resumptions rested on a ticket and not on a bare session id.
    ASSERT_FALSE(client.sessions->Get("localhost")->ticket.empty());
  }
  EchoServer issuer(base);
  ClientConfig first = tls12();
  EchoOnce(issuer.Port(), first, issuer.LastError());
  // A copy, taken out of the cache so that each case can start from the same good ticket.
  const std::optional<Session> ticket = first.sessions->Get("localhost");
  ASSERT_TRUE(ticket.has_value());
  struct Case {
    const char* name;
    std::function<void(ServerConfig&, ClientConfig&)> change;
  };
  // Each row spoils one thing about a ticket that would otherwise resume. In the lifetime row the
  // server's clock runs 8 days ahead of a ticket good for 7; the client's clock is untouched, so
  // it still offers the ticket and the server has to turn it down.
  const Case cases[] = {
      {"another server's key",
       [](ServerConfig& s, ClientConfig&) {
         s.session_tickets = std::make_shared<TicketSealer>();
       }},
      {"past its lifetime",
       [](ServerConfig& s, ClientConfig&) { s.clock = [] { return WallNow() + hours(24 * 8); }; }},
      {"a server that asks for certificates",
       [](ServerConfig& s, ClientConfig&) { s.client_auth = ClientAuth::Request; }},
      {"another suite",
       [&](ServerConfig&, ClientConfig& c) {
         // A TLS 1.2 session is tied to its suite. With that suite gone from the offer the server
         // has to pick another, and the kept master secret cannot be used with it.
         auto& suites = c.hello.cipher_suites;
         suites.erase(std::remove(suites.begin(), suites.end(), ticket->suite), suites.end());
       }},
      {"a session id and no ticket (the answer must not echo it)",
       [](ServerConfig&, ClientConfig& c) {
         Session by_id = *c.sessions->Get("localhost");
         by_id.ticket.clear();
         // Any non-empty id will do; 32 bytes is the longest TLS allows. A TLS 1.2 client reads
         // its own id coming back as a resumption, so an echo would leave the two sides in
         // different handshakes.
         by_id.session_id = Bytes(32, 7);
         c.sessions->Put("localhost", by_id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each row, so that one row's change does not reach the next. The sealer is still
    // the issuer's unless the row replaces it.
    ServerConfig cfg = base;
    ClientConfig cl = tls12();
    // Must come before the change, because the last row reads this entry back and rewrites it.
    cl.sessions->Put("localhost", *ticket);
    c.change(cfg, cl);
    // Started after the change, since the server works from the config as it is now.
    EchoServer server(cfg);
    const ConnectionState st = EchoOnce(server.Port(), cl, server.LastError());
    EXPECT_EQ(st.version, kVersionTLS12);
    EXPECT_FALSE(st.resumed);
    EXPECT_FALSE(server.LastState().resumed);
  }
  // Without the extended master secret the server issues no ticket.
  ClientConfig no_ems = tls12();
  auto& exts = no_ems.hello.extensions;
  exts.erase(std::remove(exts.begin(), exts.end(), ext::kExtendedMasterSecret), exts.end());
  // Goes to the issuer, which gave the earlier client a ticket, so the missing extension is what
  // makes the difference.
  EchoOnce(issuer.Port(), no_ems, issuer.LastError());
  EXPECT_FALSE(no_ems.sessions->Get("localhost").has_value());
}

// Tickets that must not resume: another server's, another name's, an old one, and none at all
// from a server that asks for client certificates. Each falls back to a full handshake.
TEST(TLSServer, TicketsThatDoNotResume) {
  ServerConfig base = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
  base.session_tickets = std::make_shared<TicketSealer>();
  EchoServer issuer(base);
  ClientConfig client = Resuming();
  EchoOnce(issuer.Port(), client, issuer.LastError());
  const std::optional<Session> ticket = client.sessions->Get("localhost");
  ASSERT_TRUE(ticket.has_value());

  struct Case {
    const char* name;
    std::function<void(ServerConfig&, ClientConfig&)> change;
  };
  // As in the 1.2 test, one thing is wrong in each row, and the clock row again sets 8 days
  // against a lifetime of 7.
  const Case cases[] = {
      {"another server's key",
       [](ServerConfig& s, ClientConfig&) {
         s.session_tickets = std::make_shared<TicketSealer>();
       }},
      {"another server name",
       [&](ServerConfig&, ClientConfig& c) {
         // The client looks sessions up by server name, so the ticket is stored again under the
         // new one to get it offered at all. The leaf is not issued for other.test, hence the
         // skipped verification.
         c.server_name = "other.test";
         c.insecure_skip_verify = true;
         c.sessions->Put("other.test", *ticket);
       }},
      {"past its lifetime",
       [](ServerConfig& s, ClientConfig&) { s.clock = [] { return WallNow() + hours(24 * 8); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = base;
    ClientConfig cl = Resuming();
    cl.sessions->Put("localhost", *ticket);
    c.change(cfg, cl);
    EchoServer server(cfg);
    const ConnectionState st = EchoOnce(server.Port(), cl, server.LastError());
    EXPECT_FALSE(st.resumed);
    EXPECT_FALSE(server.LastState().resumed);
  }

  // Copies base with its sealer, so this server could open the ticket. Asking for certificates,
  // even without requiring one, is what makes it decline.
  ServerConfig asks = base;
  asks.client_auth = ClientAuth::Request;
  EchoServer asking(asks);
  ClientConfig cl = Resuming();
  cl.sessions->Put("localhost", *ticket);
  EXPECT_FALSE(EchoOnce(asking.Port(), cl, asking.LastError()).resumed);
  // The other half of the rule: with an empty cache at the start, an entry afterwards would mean
  // that this server had issued a ticket.
  ClientConfig fresh = Resuming();
  EchoOnce(asking.Port(), fresh, asking.LastError());
  EXPECT_FALSE(fresh.sessions->Get("localhost").has_value());
}

// A hello whose binder does not match the ticket is refused, not answered in full.
TEST(TLSServer, RefusesAWrongBinder) {
  // A real connection is needed just to obtain a ticket; the altered hello is then passed between
  // two handshake objects in memory, with no socket or record layer.
  ServerConfig base = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
  base.session_tickets = std::make_shared<TicketSealer>();
  EchoServer issuer(base);
  ClientConfig client = Resuming();
  EchoOnce(issuer.Port(), client, issuer.LastError());
  ASSERT_TRUE(client.sessions->Get("localhost").has_value());

  // The copied config points to the same cache, so this handshake finds the ticket and puts it in
  // its hello with a binder.
  ClientHandshake hs(std::make_shared<ClientConfig>(client));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that Start
  // succeeded.
  ASSERT_FALSE(hs.Start());
  Bytes hello;
  for (auto& a : hs.TakeActions())
    if (a.kind == Action::Kind::Send) hello = a.data;
  ASSERT_FALSE(hello.empty());
  // pre_shared_key must be the last extension and its binders come last within it, so the final
  // byte belongs to a binder. Flipping one bit always changes it, and leaves the lengths and the
  // ticket intact.
  hello.back() ^= 1;  // the binder ends the hello
  // Uses the issuer's sealer, so the ticket opens and the handshake gets as far as the binder.
  // With another sealer the ticket would be passed over and the hello answered in full.
  ServerHandshake server(std::make_shared<ServerConfig>(base));
  Error e = server.Receive(hello);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "tls: invalid PSK binder");
  // The alert is checked as well as the text, because it is what the peer would be told.
  EXPECT_EQ(server.FailAlert(), AlertCode::DecryptError);
}

}  // namespace
}  // namespace torvane::tls::server_test
