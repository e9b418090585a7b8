// Both handshakes in QUIC mode, driven message by message in memory as a QUIC connection drives
// them: transport parameters both ways, ALPN required, secrets per level and no
// change_cipher_spec, and 0-RTT with tickets (accepted, and each reason to refuse it).
#include <gtest/gtest.h>

#include <map>

#include "core/component/tls/server.h"
#include "core/component/tls/testpki_test.h"
#include "testing/pem.h"

namespace torvane::tls::quic_mode_test {
namespace {

// One PKI serves all the tests here, built on first use and never freed. The server's leaf and the
// client's roots therefore come from the same CA.
const testpki::PKI& Pki() {
  static const testpki::PKI* pki = new testpki::PKI();
  return *pki;
}

// The two sides send different bytes, so a test would notice a side reporting its own parameters
// as the peer's.
const Bytes kClientParams = {0x01, 0x02, 0x03};
const Bytes kServerParams = {0x0f, 0x00, 0xaa, 0xbb};

// The leaf is issued once, but each call returns a new config, so a test can change its own
// without touching another's.
std::shared_ptr<ServerConfig> QuicServer() {
  static const testpki::Issued leaf = Pki().Leaf(testpki::KeyType::ECDSA256);
  auto c = std::make_shared<ServerConfig>();
  c->chain = {torvane::testing::CertDer(leaf.cert)};
  c->key = torvane::testing::PrivateKeyOf(leaf.key);
  c->next_protos = {"h3", "doq"};
  c->quic_transport_parameters = kServerParams;
  return c;
}

// Early data is enabled here for all clients, yet it takes a stored session to offer it. Without a
// cache the handshake is always a full one.
std::shared_ptr<ClientConfig> QuicClient(std::shared_ptr<SessionCache> sessions = nullptr) {
  auto c = std::make_shared<ClientConfig>();
  c->server_name = "localhost";
  static const std::shared_ptr<const RootStore> roots = *RootStore::FromPEM(Pki().CAPem());
  c->roots = roots;  // one store: a session is offered again only under the roots it was made with
  c->next_protos = {"h3"};
  c->hello = QuicHello();
  c->quic_transport_parameters = kClientParams;
  c->sessions = std::move(sessions);
  c->early_data = true;
  return c;
}

// What one side installed, by direction and level, and whether it asked for a CCS record.
struct Seen {
  // Indexing these maps adds an empty entry for a missing level, so a test that a secret was never
  // installed has to use count().
  std::map<Level, Bytes> read, write;
  bool ccs = false;
};

// Runs both handshakes to the end or to the first failure; the failing side's error.
struct Outcome {
  Error client, server;
  Seen c, s;
};

// Passes messages between the two sides in memory. Each side's actions are collected after it has
// handled a whole batch, and secrets are recorded as they appear.
Outcome Handshake2(ClientHandshake& client, ServerHandshake& server) {
  Outcome o;
  auto take = [](Handshake& h, Seen& seen, std::vector<Bytes>& out) {
    for (Action& a : h.TakeActions()) {
      switch (a.kind) {
        case Action::Kind::Send: out.push_back(std::move(a.data)); break;
        case Action::Kind::ChangeCipherSpec: seen.ccs = true; break;
        case Action::Kind::ReadSecret: seen.read[a.level] = a.data; break;
        case Action::Kind::WriteSecret: seen.write[a.level] = a.data; break;
        default: break;
      }
    }
  };
  std::vector<Bytes> to_server, to_client;
  if ((o.client = client.Start())) return o;
  take(client, o.c, to_server);
  // Ends when neither side has anything left to deliver, which may be after both are done, so
  // messages that follow the handshake arrive too. The limit of ten rounds stops an endless
  // exchange.
  for (int round = 0; round < 10 && (!to_server.empty() || !to_client.empty()); ++round) {
    // std::exchange empties the queue before delivery, so the replies collected later form a new
    // batch and nothing is sent twice.
    for (const Bytes& m : std::exchange(to_server, {}))
      if ((o.server = server.Receive(m))) return o;
    take(server, o.s, to_client);
    for (const Bytes& m : std::exchange(to_client, {}))
      if ((o.client = client.Receive(m))) return o;
    take(client, o.c, to_server);
  }
  return o;
}

// The first connection has no session and must run in full without early data. It leaves a ticket
// in the shared cache, and the second connection uses it to resume and send 0-RTT.
TEST(TLSQuicMode, FullHandshakeThenZeroRttWithTheTicket) {
  auto sessions = std::make_shared<SessionCache>();
  auto sc = QuicServer();
  sc->session_tickets = std::make_shared<TicketSealer>();
  sc->early_data = true;
  sc->early_data_replays = std::make_shared<ReplayGuard>();
  {
    ClientHandshake client(QuicClient(sessions));
    ServerHandshake server(sc);
    Outcome o = Handshake2(client, server);
    ASSERT_FALSE(o.client) << o.client.Text();
    ASSERT_FALSE(o.server) << o.server.Text();
    ASSERT_TRUE(client.Done() && server.Done());
    EXPECT_EQ(client.State().alpn, "h3");
    EXPECT_EQ(client.State().peer_quic_transport_parameters, kServerParams);
    EXPECT_EQ(server.State().peer_quic_transport_parameters, kClientParams);
    EXPECT_FALSE(o.c.ccs || o.s.ccs);
    // What one side writes with, the other must read with, so the secrets are compared crosswise
    // at both levels.
    for (Level l : {Level::Handshake, Level::Application}) {
      EXPECT_FALSE(o.c.write[l].empty());
      EXPECT_EQ(o.c.write[l], o.s.read[l]);
      EXPECT_EQ(o.s.write[l], o.c.read[l]);
    }
    EXPECT_FALSE(o.c.write.count(Level::Early));
    EXPECT_FALSE(client.State().early_data_offered);
    // KeyUpdate belongs to QUIC.
    EXPECT_TRUE(client.UpdateKeys(false));
  }
  // The cache is looked up by server name, the one QuicClient sets.
  ASSERT_TRUE(sessions->Get("localhost"));
  // In QUIC a ticket carries this fixed value to allow 0-RTT; the real limits come from the
  // transport parameters.
  EXPECT_EQ(sessions->Get("localhost")->max_early_data, 0xffffffffu);
  EXPECT_EQ(sessions->Get("localhost")->quic_transport_parameters, kServerParams);

  ClientHandshake client(QuicClient(sessions));
  ServerHandshake server(sc);
  Outcome o = Handshake2(client, server);
  ASSERT_FALSE(o.client) << o.client.Text();
  ASSERT_FALSE(o.server) << o.server.Text();
  EXPECT_TRUE(client.State().resumed);
  EXPECT_TRUE(client.State().early_data_offered);
  EXPECT_TRUE(client.State().early_data_accepted);
  EXPECT_TRUE(server.State().early_data_accepted);
  // For early data the client has to rely on the parameters stored with the session, since the
  // server's new ones have not arrived yet.
  EXPECT_EQ(client.State().early_quic_transport_parameters, kServerParams);
  ASSERT_FALSE(o.c.write[Level::Early].empty());
  EXPECT_EQ(o.c.write[Level::Early], o.s.read[Level::Early]);
}

// Each reason for the server to take no early data: the client sees it offered and refused.
TEST(TLSQuicMode, ZeroRttRefused) {
  // Each case resumes with a good ticket and differs from the accepted run in one respect, so the
  // refusal can be put down to that one change.
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> change;  // applied for the second handshake
    bool replay = false;                        // the same hello a second time
  };
  const Case cases[] = {
      {"server turned early data off", [](ServerConfig& c) { c.early_data = false; }},
      {"limits lowered", [](ServerConfig& c) { c.quic_accept_early = [](ByteView) { return false; }; }},
      {"no replay guard", [](ServerConfig& c) { c.early_data_replays = nullptr; }},
      {"replayed hello", [](ServerConfig&) {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto sessions = std::make_shared<SessionCache>();
    auto sc = QuicServer();
    sc->session_tickets = std::make_shared<TicketSealer>();
    sc->early_data = true;
    sc->early_data_replays = std::make_shared<ReplayGuard>();
    {
      ClientHandshake client(QuicClient(sessions));
      ServerHandshake server(sc);
      ASSERT_FALSE(Handshake2(client, server).client);
    }
    // The copy shares the ticket sealer and the replay guard through their pointers, so the ticket
    // still opens. The change touches only the copy's own fields.
    auto second = std::make_shared<ServerConfig>(*sc);
    k.change(*second);
    ClientHandshake client(QuicClient(sessions));
    // The client is driven by hand instead of through Handshake2, because the replay case must
    // deliver the very same hello to two servers.
    ASSERT_FALSE(client.Start());
    std::vector<Bytes> hello;
    for (Action& a : client.TakeActions())
      if (a.kind == Action::Kind::Send) hello.push_back(a.data);
    ASSERT_EQ(hello.size(), 1u);
    // The first server accepts the early data and so marks the hello as used in the shared guard.
    // The second server, with the same config, must then refuse it.
    if (k.replay) {
      ServerHandshake first(second);
      ASSERT_FALSE(first.Receive(hello[0]));
      EXPECT_TRUE(first.State().early_data_accepted);
    }
    ServerHandshake server(second);
    ASSERT_FALSE(server.Receive(hello[0]));
    // Only the early data is refused; the session itself is still resumed.
    EXPECT_TRUE(server.State().resumed);
    EXPECT_FALSE(server.State().early_data_accepted);
    bool early_read = false;
    for (Action& a : server.TakeActions()) {
      // A server that refuses must not install the early read secret, so all its actions are
      // scanned while its messages go on to the client, which learns of the refusal from them.
      early_read |= a.kind == Action::Kind::ReadSecret && a.level == Level::Early;
      if (a.kind == Action::Kind::Send) ASSERT_FALSE(client.Receive(a.data)) << a.data.size();
    }
    EXPECT_FALSE(early_read);
    EXPECT_TRUE(client.State().early_data_offered);
    EXPECT_FALSE(client.State().early_data_accepted);
  }
}

TEST(TLSQuicMode, RequiresAlpnAndTransportParameters) {
  {
    auto cc = QuicClient();
    // The server offers h3 and doq, so this name has no match and the server is the side that
    // fails.
    cc->next_protos = {"other"};
    ClientHandshake client(cc);
    ServerHandshake server(QuicServer());
    Outcome o = Handshake2(client, server);
    ASSERT_TRUE(o.server);
    EXPECT_EQ(server.FailAlert(), AlertCode::NoApplicationProtocol);
  }
  {
    auto cc = QuicClient();
    cc->next_protos.clear();
    ClientHandshake client(cc);
    // With no protocol to offer, the client fails in Start, before any message is exchanged.
    EXPECT_TRUE(client.Start());
  }
  {
    // A client speaking TLS over records to a QUIC server sends no parameters.
    auto cc = QuicClient();
    cc->quic_transport_parameters.reset();
    cc->hello = PlainHello();
    ClientHandshake client(cc);
    ServerHandshake server(QuicServer());
    Outcome o = Handshake2(client, server);
    ASSERT_TRUE(o.server);
    EXPECT_EQ(server.FailAlert(), AlertCode::MissingExtension);
  }
  {
    // A QUIC client against a server that is not in QUIC mode gets no parameters back.
    auto sc = QuicServer();
    // Here the client is the side that fails: it is the one still waiting for parameters.
    sc->quic_transport_parameters.reset();
    ClientHandshake client(QuicClient());
    ServerHandshake server(sc);
    Outcome o = Handshake2(client, server);
    ASSERT_TRUE(o.client);
    EXPECT_EQ(client.FailAlert(), AlertCode::MissingExtension);
  }
}

TEST(TLSQuicMode, ReplayGuardForgetsAfterItsWindowAndStopsWhenFull) {
  // A window of ten seconds and room for two entries.
  ReplayGuard g(seconds(10), 2);
  const WallTime t0 = WallTime(seconds(1000));
  const Bytes a = {1}, b = {2}, c = {3};
  EXPECT_TRUE(g.FirstUse(a, t0));
  EXPECT_FALSE(g.FirstUse(a, t0 + seconds(5)));
  EXPECT_TRUE(g.FirstUse(b, t0 + seconds(5)));
  // c has never been seen, yet the answer is false: a full guard refuses what it could not
  // remember.
  EXPECT_FALSE(g.FirstUse(c, t0 + seconds(6)));  // full
  // At 11 seconds a is past its window, which frees a place, while b, added at 5, still holds the
  // other one.
  EXPECT_TRUE(g.FirstUse(a, t0 + seconds(11)));  // a aged out
}

}  // namespace
}  // namespace torvane::tls::quic_mode_test
