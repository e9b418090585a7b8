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
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace torvane::tls {
namespace {

using testpki::Issued;
using testpki::KeyType;

const testpki::PKI& Pki() {
  static const testpki::PKI* pki = new testpki::PKI();
  return *pki;
}

Bytes Der(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::shared_ptr<EVP_PKEY> Key(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

ServerConfig ConfigFor(const Issued& leaf) {
  ServerConfig c;
  c.chain = {Der(leaf.cert)};
  c.key = Key(leaf.key);
  return c;
}

// An accept loop that runs the engine's server on each connection, echoes what the first read
// brings and closes (so that a client program waiting for the end of the stream exits).
class EchoServer {
 public:
  explicit EchoServer(ServerConfig config)
      : config_(std::make_shared<ServerConfig>(std::move(config))) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    loop_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        workers_.emplace_back([this, raw = *c] {
          raw->SetDeadline(After(seconds(20)));
          auto t = Server(Background(), raw, config_);
          if (!t.ok()) {
            std::lock_guard lk(mu_);
            last_error_ = t.error().Text();
            raw->Close();
            return;
          }
          {
            std::lock_guard lk(mu_);
            last_state_ = (*t)->State();
          }
          uint8_t buf[16384];
          auto r = (*t)->Read(buf);
          if (r.n > 0) (*t)->Write(std::span(buf, r.n));
          (*t)->Close();
        });
      }
    });
  }
  ~EchoServer() {
    ln_->Close();
    loop_.join();
    for (auto& w : workers_) w.join();
  }
  uint16_t Port() const { return ln_->Address().AddrPort().Port(); }
  std::string LastError() {
    std::lock_guard lk(mu_);
    return last_error_;
  }
  ConnectionState LastState() {
    std::lock_guard lk(mu_);
    return last_state_;
  }

 private:
  std::shared_ptr<const ServerConfig> config_;
  net::ListenerPtr ln_;
  std::thread loop_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::string last_error_;
  ConnectionState last_state_;
};

Result<std::shared_ptr<Conn>> Dial(uint16_t port, ClientConfig cfg) {
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!raw.ok()) return raw.error();
  auto c = Client(Background(), *raw, std::make_shared<ClientConfig>(std::move(cfg)));
  if (!c.ok()) (*raw)->Close();
  return c;
}

ClientConfig Trusting() {
  ClientConfig c;
  c.server_name = "localhost";
  c.roots = *RootStore::FromPEM(Pki().CAPem());
  return c;
}

std::string Echo(Conn& c, const std::string& text) {
  if (c.Write(testing::Bytes(text)).err) return "write failed";
  std::string got;
  uint8_t buf[256];
  while (got.size() < text.size()) {
    auto r = c.Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return got;
}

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
        auto r = testing::Run("printf 'ping\\n' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(server.Port()) + " -servername localhost -CAfile " +
                              ca + " -verify_return_error -tls1_3 -ciphersuites " + suite +
                              " -groups " + group + " -alpn h2 -ign_eof 2>&1");
        EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos)
            << r.out << server.LastError();
        EXPECT_NE(r.out.find(std::string("Cipher is ") + suite), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nping"), std::string::npos) << r.out;
      }
    }
  }
}

TEST(TLSServer, GnuTLSClient) {
  testing::TempDir dir("tls-server");
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  EchoServer server(ConfigFor(Pki().Leaf(KeyType::ECDSA256)));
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
    const char* fingerprint;
    std::vector<uint16_t> shares;
    uint16_t group;
    bool retry;
  };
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
    if (!c.shares.empty()) cfg.hello.key_share_groups = c.shares;
    auto conn = Dial(server.Port(), cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / " << server.LastError();
    EXPECT_EQ((*conn)->State().group, c.group);
    EXPECT_EQ((*conn)->State().did_hello_retry, c.retry);
    EXPECT_EQ(Echo(**conn, "hello"), "hello");
    (*conn)->Close();
  }
}

TEST(TLSServer, AlpnAndClientCertificates) {
  ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::RSA));
  cfg.next_protos = {"h2", "http/1.1"};
  cfg.client_auth = ClientAuth::RequireAndVerify;
  cfg.client_roots = *RootStore::FromPEM(Pki().CAPem());
  EchoServer server(cfg);
  ClientConfig client = Trusting();
  client.next_protos = {"http/1.1", "h2"};
  // Without a certificate the server refuses, and says why.
  auto refused = Dial(server.Port(), client);
  if (refused.ok()) {
    uint8_t b[1];
    auto r = (*refused)->Read(b);
    EXPECT_EQ(r.err.Text(), "remote error: tls: certificate required");
    (*refused)->Close();
  }
  const Issued mine = Pki().Leaf(KeyType::ECDSA256, "DNS:client");
  client.certificate = ClientCertificate{{Der(mine.cert)}, Key(mine.key)};
  auto conn = Dial(server.Port(), client);
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / " << server.LastError();
  EXPECT_EQ((*conn)->State().alpn, "h2");  // the server's preference
  EXPECT_EQ(Echo(**conn, "with a certificate"), "with a certificate");
  EXPECT_EQ(server.LastState().peer_certificates.size(), 1u);
  (*conn)->Close();
  // ALPN without overlap is no_application_protocol.
  client.next_protos = {"spdy/3"};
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
  client.hello.versions = {kVersionTLS12};
  const Issued mine = Pki().Leaf(KeyType::RSA, "DNS:client");
  client.certificate = ClientCertificate{{Der(mine.cert)}, Key(mine.key)};
  auto conn = Dial(server.Port(), client);
  ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / " << server.LastError();
  EXPECT_EQ((*conn)->State().version, kVersionTLS12);
  EXPECT_EQ(Echo(**conn, "twelve"), "twelve");
  EXPECT_EQ(server.LastState().peer_certificates.size(), 1u);
  (*conn)->Close();
}

net::conntest::ConnPair EnginePair() {
  static const auto server =
      std::make_shared<const ServerConfig>(ConfigFor(Pki().Leaf(KeyType::ECDSA256)));
  static const auto client = [] {
    auto c = std::make_shared<ClientConfig>();
    c->server_name = "localhost";
    c->insecure_skip_verify = true;
    return std::shared_ptr<const ClientConfig>(c);
  }();
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return {};
  auto accepted = std::async(std::launch::async, [&] {
    auto a = (*ln)->Accept();
    return a.ok() ? Server(Background(), *a, server) : Result<std::shared_ptr<Conn>>(a.error());
  });
  auto raw = net::Dial(Background(), "tcp", (*ln)->Address().String());
  if (!raw.ok()) return {};
  auto c = Client(Background(), *raw, client);
  auto s = accepted.get();
  (*ln)->Close();
  if (!c.ok() || !s.ok()) return {};
  return {net::ConnPtr(*c), net::ConnPtr(*s)};
}

CONN_CONFORMANCE(EngineClientAndServer, {.make = EnginePair});

// --- session tickets ---

ClientConfig Resuming() {
  ClientConfig c = Trusting();
  c.hello = HelloLayoutFor(GetFingerprint("chrome_psk").first);
  c.sessions = std::make_shared<SessionCache>();
  return c;
}

// One connection that echoes (so that the tickets after the handshake are read); its state.
ConnectionState EchoOnce(uint16_t port, const ClientConfig& cfg, const std::string& server_error) {
  auto conn = Dial(port, cfg);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().Text()) << " / " << server_error;
  if (!conn.ok()) return {};
  EXPECT_EQ(Echo(**conn, "again"), "again");
  ConnectionState st = (*conn)->State();
  (*conn)->Close();
  return st;
}

TEST(TLSServer, ResumesWithItsTicketsOpenSSLAndGnuTLSClients) {
  testing::TempDir dir("tls-server-resume");
  const std::string ca = dir.Write("ca.pem", Pki().CAPem());
  const std::string session = dir / "session.pem";
  ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
  cfg.session_tickets = std::make_shared<TicketSealer>();
  EchoServer server(cfg);
  for (bool again : {false, true}) {
    SCOPED_TRACE(again);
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
  const Case cases[] = {{"first share", {group::kX25519}}, {"after a retry", {group::kP384}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = ConfigFor(Pki().Leaf(KeyType::RSA));
    cfg.groups = c.groups;
    cfg.session_tickets = sealer;
    EchoServer server(cfg);
    ClientConfig client = Resuming();
    const ConnectionState first = EchoOnce(server.Port(), client, server.LastError());
    EXPECT_FALSE(first.resumed);
    ASSERT_TRUE(client.sessions->Get("localhost").has_value());
    const ConnectionState second = EchoOnce(server.Port(), client, server.LastError());
    EXPECT_TRUE(second.resumed);
    EXPECT_TRUE(server.LastState().resumed);
    EXPECT_EQ(second.did_hello_retry, c.groups[0] == group::kP384);
  }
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
  const Case cases[] = {
      {"another server's key",
       [](ServerConfig& s, ClientConfig&) {
         s.session_tickets = std::make_shared<TicketSealer>();
       }},
      {"another server name",
       [&](ServerConfig&, ClientConfig& c) {
         c.server_name = "other.test";
         c.insecure_skip_verify = true;
         c.sessions->Put("other.test", *ticket);
       }},
      {"past its lifetime",
       [](ServerConfig& s, ClientConfig&) { s.clock = [] { return Now() + hours(24 * 8); }; }},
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

  ServerConfig asks = base;
  asks.client_auth = ClientAuth::Request;
  EchoServer asking(asks);
  ClientConfig cl = Resuming();
  cl.sessions->Put("localhost", *ticket);
  EXPECT_FALSE(EchoOnce(asking.Port(), cl, asking.LastError()).resumed);
  ClientConfig fresh = Resuming();
  EchoOnce(asking.Port(), fresh, asking.LastError());
  EXPECT_FALSE(fresh.sessions->Get("localhost").has_value());
}

// A hello whose binder does not match the ticket is refused, not answered in full.
TEST(TLSServer, RefusesAWrongBinder) {
  ServerConfig base = ConfigFor(Pki().Leaf(KeyType::ECDSA256));
  base.session_tickets = std::make_shared<TicketSealer>();
  EchoServer issuer(base);
  ClientConfig client = Resuming();
  EchoOnce(issuer.Port(), client, issuer.LastError());
  ASSERT_TRUE(client.sessions->Get("localhost").has_value());

  ClientHandshake hs(std::make_shared<ClientConfig>(client));
  ASSERT_FALSE(hs.Start());
  Bytes hello;
  for (auto& a : hs.TakeActions())
    if (a.kind == Action::Kind::Send) hello = a.data;
  ASSERT_FALSE(hello.empty());
  hello.back() ^= 1;  // the binder ends the hello
  ServerHandshake server(std::make_shared<ServerConfig>(base));
  Error e = server.Receive(hello);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "tls: invalid PSK binder");
  EXPECT_EQ(server.FailAlert(), AlertCode::DecryptError);
}

}  // namespace
}  // namespace torvane::tls
