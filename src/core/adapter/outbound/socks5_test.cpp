/*
 * Tests the SOCKS5 adapter against two kinds of server. Scripted ones answer the handshake byte by
 * byte and let a test send malformed datagrams or drop the control connection at a chosen moment.
 * A real danted then covers TCP, UDP, the URL test and password login, and those tests are skipped
 * where it cannot run. Deadlines of five seconds keep a lost datagram from hanging a test.
 */
#include "core/adapter/outbound/socks5.h"

#include <gtest/gtest.h>
#include <future>

#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/outbound/util.h"
#include "core/adapter/proxy.h"
#include "core/common/net/readfull.h"
#include "testing/danted.h"
#include "testing/echo.h"
#include "testing/proxy/target.h"
#include "testing/skip.h"

namespace torvane::adapter::outbound::socks5_test {
namespace {

using testing::Bytes;
namespace socks5 = transport::socks5;

Socks5Option Option(uint16_t port, bool udp = false) {
  Socks5Option o;
  o.Name = "socks-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UDP = udp;
  return o;
}

using torvane::testing::Target;

// A minimal SOCKS5 server for UDP ASSOCIATE: no authentication, the reply names `bound`, and
// the relay is a UDP socket the test drives by hand. Closing the control connection is in the
// test's hands too.
class ScriptedAssociate {
 public:
  // The relay socket must exist before the server starts, because the handler reads its port for
  // the reply.
  explicit ScriptedAssociate(bool unspecified_bound) {
    auto relay = net::ListenUDP("udp", net::AddrPort(net::IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(relay.ok());
    relay_ = *relay;
    server_ = std::make_unique<testing::Server>([this, unspecified_bound](net::ConnPtr c) {
      // The sizes fit exactly what the adapter sends here: a greeting of version, method count and
      // one method, then a request of 4 fixed bytes, 4 for the IPv4 address and 2 for the port.
      uint8_t greet[3], req[10];
      if (net::ReadFull(*c, greet).err) return;
      c->Write(std::vector<uint8_t>{5, 0});
      if (net::ReadFull(*c, req).err) return;
      auto ip = unspecified_bound ? net::IP::IPv4Unspecified() : net::IP::V4(127, 0, 0, 1);
      auto bound = socks5::AddrFromStdAddrPort(net::AddrPort(ip, RelayAddr().Port()));
      // Version, success and the reserved byte; the encoded address that follows brings its own
      // type byte.
      std::vector<uint8_t> reply{5, 0, 0};
      reply.insert(reply.end(), bound.bytes().begin(), bound.bytes().end());
      c->Write(reply);
      // A promise can be set only once, so each ScriptedAssociate serves a single association.
      control_.set_value(c);
      uint8_t sink[16];
      // Keeps the handler, and with it the control connection, going until either end closes it.
      while (!c->Read(sink).err) {
      }
    });
  }
  ~ScriptedAssociate() {
    // The server is taken down explicitly while relay_ and control_, which its handler uses, are
    // still alive.
    relay_->Close();
    server_.reset();
  }
  uint16_t Port() const { return server_->Port(); }
  net::AddrPort RelayAddr() const { return relay_->LocalAddr().AddrPort(); }
  // Blocks until the handler has sent its reply. It may be called once per object, because a
  // promise hands out its future a single time.
  net::ConnPtr Control() { return control_.get_future().get(); }
  // The next datagram at the relay and its sender.
  std::pair<std::vector<uint8_t>, net::AddrPort> Receive() {
    uint8_t buf[2048];
    net::AddrPort from;
    relay_->SetReadDeadline(After(seconds(5)));
    auto r = relay_->ReadFromAddrPort(buf, from);
    EXPECT_FALSE(r.err);
    return {std::vector<uint8_t>(buf, buf + r.n), from};
  }
  void Send(std::vector<uint8_t> datagram, const net::AddrPort& to) {
    relay_->WriteToAddrPort(datagram, to);
  }

 private:
  std::shared_ptr<net::UDPConn> relay_;
  std::promise<net::ConnPtr> control_;
  std::unique_ptr<testing::Server> server_;
};

// Follows one association through its whole life: a query out, two bad datagrams, a good answer,
// and the end of the control connection. The order matters, since the answer after the bad
// datagrams proves that they did not break the socket.
TEST(Socks5Adapter, AssociationThroughAScriptedServer) {
  ScriptedAssociate server(/*unspecified_bound=*/true);
  auto s = NewSocks5(Option(server.Port(), true));
  ASSERT_TRUE(s.ok());
  auto m = Target("127.0.0.1:53", constant::NetWork::UDP);
  auto pc = (*s)->ListenPacketContext(Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();

  // The unspecified bound address means the server's own address, at the bound port.
  const net::Addr dest = net::Addr::UDP(net::AddrPort(net::IP::V4(10, 0, 0, 7), 53));
  ASSERT_FALSE((*pc)->WriteTo(Bytes("query"), dest).err);
  // client is the address of the adapter's own UDP socket, which the scripted relay needs for
  // sending anything back.
  auto [sent, client] = server.Receive();
  auto decoded = socks5::DecodeUDPPacket(sent);
  ASSERT_FALSE(decoded.err);
  EXPECT_EQ(decoded.addr.String(), "10.0.0.7:53");
  EXPECT_EQ(testing::Text(decoded.payload), "query");

  auto answer = *socks5::EncodeUDPPacket(decoded.addr, Bytes("answer"));
  uint8_t buf[256];
  net::Addr from;
  (*pc)->SetReadDeadline(After(seconds(5)));

  // A datagram from a named source is dropped with its error; the connection goes on.
  server.Send(*socks5::EncodeUDPPacket(socks5::ParseAddr("name.example:53"), Bytes("x")), client);
  EXPECT_TRUE(Is((*pc)->ReadFrom(buf, from).err, ErrParseUDPAddr));
  // Two bytes cannot hold even the fixed part of the header, so decoding fails before an address
  // is looked at.
  server.Send({0, 0}, client);
  EXPECT_TRUE(Is((*pc)->ReadFrom(buf, from).err, socks5::ErrShortPacket));
  server.Send(answer, client);
  auto r = (*pc)->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(testing::Text(std::span(buf, r.n)), "answer");
  EXPECT_EQ(from.AddrPort(), dest.AddrPort());

  // When the server ends the control connection, the association ends with it.
  server.Control()->Close();
  // Waits for the watcher task to close the UDP socket; the read deadline set above still bounds
  // the wait. The write after it relies on that close having happened.
  r = (*pc)->ReadFrom(buf, from);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE((*pc)->WriteTo(Bytes("late"), dest).err);
  (*pc)->Close();
}

// Each failure arises at a different stage: opening the connection, agreeing on authentication,
// and encoding the target.
TEST(Socks5Adapter, FailuresNameTheirCause) {
  testing::ClosedPort refused;
  const uint16_t closed = refused.Port();
  auto s = NewSocks5(Option(closed, true));
  auto c = (*s)->DialContext(Background(), Target("example.com:80"));
  EXPECT_TRUE(
      c.error().Text().starts_with("127.0.0.1:" + std::to_string(closed) + " connect error: "));

  // A server that demands credentials from a node that has none.
  testing::Server needs_auth([](net::ConnPtr c) {
    // Three bytes are enough because a node without a user name offers one method. The answer {5,
    // 2} picks user name and password, which was not offered.
    uint8_t greet[3];
    if (!net::ReadFull(*c, greet).err) c->Write(std::vector<uint8_t>{5, 2});
    // Holds the connection open, so that the client fails on the answer it got and not on a closed
    // connection.
    testing::ReadUntil(*c, "never");
  });
  auto t = NewSocks5(Option(needs_auth.Port(), true));
  EXPECT_TRUE(
      Is((*t)->DialContext(Background(), Target("example.com:80")).error(), socks5::ErrAuth));
  // The same refusal on the UDP path comes back with a prefix that the stream path does not add.
  auto u = (*t)->ListenPacketContext(Background(), Target("127.0.0.1:53", constant::NetWork::UDP));
  EXPECT_EQ(u.error().Text(), "client hanshake error: auth failed");

  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::string(256, 'a');
  m->DstPort = 80;
  // Any listening server will do: the connection must open, but the 256-byte name fails to encode
  // before a SOCKS byte is sent.
  testing::Server echo(testing::ServeEcho);
  EXPECT_TRUE(Is(NewSocks5(Option(echo.Port()))->get()->DialContext(Background(), m).error(),
                 ErrHostTooLong));
}

// danted on loopback, without authentication or with a test account. The account lives in a
// passwd and a shadow file of the peer's own, mounted over the system's in a user and mount
// namespace that only danted sees: the host's accounts are never touched.
class Danted : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "tvadaptertest";
  static constexpr const char* kPass = "Adapt-3r-pass";

  // A skip in here returns only from Start, so each test has to check IsSkipped before it goes on.
  // Only the run with an account needs user namespaces.
  void Start(bool with_user) {
    if (!testing::HaveProgram("danted")) TORVANE_SKIP_WITHOUT_PEER() << "danted is not installed";
    if (with_user && !testing::CanIsolate())
      GTEST_SKIP() << "no user namespaces here (unshare -Urm fails)";
    ASSERT_TRUE(
        peer_.Start(with_user ? testing::Danted(peer_, kUser, kPass) : testing::Danted(peer_)))
        << "danted did not start: " << peer_.Output("danted.log");
    port_ = peer_.Port();
  }

  testing::Peer peer_{"danted-adapter"};
  uint16_t port_ = 0;
};

void ExpectEcho(const constant::ConnPtr& c, std::string_view text) {
  testing::ExpectTextEcho(*c, text);
}

TEST_F(Danted, TcpUdpAndUrlTest) {
  Start(false);
  if (IsSkipped()) return;
  testing::Server echo(testing::ServeEcho);
  auto s = NewSocks5(Option(port_, true));
  ASSERT_TRUE(s.ok());
  auto c = (*s)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(*c, "through danted");
  // The chain holds the name of the node that carried the connection.
  EXPECT_EQ((*c)->Chains(), constant::Chain{"socks-node"});
  (*c)->Close();

  testing::UdpEcho udp;
  auto pc = (*s)->ListenPacketContext(Background(),
                                      Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  ASSERT_FALSE((*pc)->WriteTo(Bytes("datagram via danted"), net::Addr::UDP(udp.Address())).err);
  uint8_t buf[128];
  net::Addr from;
  (*pc)->SetReadDeadline(After(seconds(5)));
  auto r = (*pc)->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(testing::Text(std::span(buf, r.n)), "datagram via danted");
  // The sender must be the echo server itself, taken from the SOCKS5 header, although the datagram
  // came in from danted's relay.
  EXPECT_EQ(from.AddrPort(), udp.Address());
  (*pc)->Close();

  testing::Server http(testing::ServeStatus("204 No Content"));
  auto proxy = NewProxy(*s);
  const std::string url = "http://" + http.Address() + "/generate_204";
  auto delay = proxy->URLTest(Background(), url, {});
  ASSERT_TRUE(delay.ok()) << delay.error().Text();
  EXPECT_TRUE(proxy->AliveForTestUrl(url));
  // The measured delay must also be stored under the tested URL, not just returned.
  EXPECT_EQ(proxy->LastDelayForTestUrl(url), *delay);
}

TEST_F(Danted, UserAndPassword) {
  Start(true);
  if (IsSkipped()) return;
  testing::Server echo(testing::ServeEcho);
  Socks5Option o = Option(port_);
  o.UserName = kUser;
  o.Password = kPass;
  // NewSocks5 copies the option, so the changes to o below affect only the adapters built after
  // them.
  auto c = (*NewSocks5(o))->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(*c, "authenticated");
  (*c)->Close();

  // danted accepts the method and then refuses the credentials, hence ErrRejected and not the
  // ErrAuth of a failed method choice.
  o.Password = "wrong";
  EXPECT_TRUE(Is((*NewSocks5(o))->DialContext(Background(), Target(echo.Address())).error(),
                 socks5::ErrRejected));
  o.UserName.clear();  // a password alone sends no credentials
  EXPECT_FALSE((*NewSocks5(o))->DialContext(Background(), Target(echo.Address())).ok());
}

}  // namespace
}  // namespace torvane::adapter::outbound::socks5_test
